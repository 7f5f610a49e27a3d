// abi_spf_original: the exported future's original steps, compiled from the
// frozen header in spf-original/ (and nothing of exported_future/) into a module
// of its own, with default visibility. See OriginalSpf.hpp.
#include "OriginalSpf.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <foundation/spf/Future.hpp>

namespace connector::testing::original {
namespace {

using foundation::spf::Future;
using foundation::spf::Promise;
using foundation::spf::detail::SharedFutureState;

std::mutex promisesMutex;  // guards promises; nothing is called while it is held
std::map<int, Promise<Value>> promises;
int lastId = 0;

Promise<Value>& promiseOf(int id) {
  std::lock_guard<std::mutex> lock(promisesMutex);
  return promises.at(id);
}

template <class T>
std::string describe(Future<T>& future) {
  try {
    T value = future.get();
    if constexpr (std::is_same_v<T, Value>) {
      return value ? "value " + std::to_string(*value) : "value none";
    } else {
      return value ? "registry" : "no registry";
    }
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

template <class T>
Future<void> thenReporting(Future<T>& future, std::function<void(const std::string&)> report) {
  return future.then([report = std::move(report)](Future<T>& resolved) { report(describe(resolved)); });
}

}  // namespace

int makePromise() {
  Promise<Value> promise;
  std::lock_guard<std::mutex> lock(promisesMutex);
  promises.emplace(++lastId, std::move(promise));
  return lastId;
}

Future<Value> takeFuture(int promise) { return promiseOf(promise).getFuture(); }

void resolve(int promise, int value) { promiseOf(promise).setValue(std::make_shared<int>(value)); }

void fail(int promise, const std::string& message) {
  try {
    throw std::runtime_error(message);
  } catch (...) {
    promiseOf(promise).setException();
  }
}

void drop(int promise) {
  Promise<Value> dropped;
  {
    std::lock_guard<std::mutex> lock(promisesMutex);
    auto entry = promises.find(promise);
    dropped = std::move(entry->second);
    promises.erase(entry);
  }
}

Future<Value> makeReady(int value) {
  auto state = std::make_shared<SharedFutureState<Value>>();
  state->setValue(std::make_shared<int>(value));
  return Future<Value>(std::move(state));
}

int get(Future<Value>& future) {
  const Value value = future.get();
  return value ? *value : -1;
}

std::string getRegistry(Future<Registry>& future) { return describe(future); }

Future<void> then(Future<Value>& future, std::function<void(const std::string&)> report) {
  return thenReporting(future, std::move(report));
}

Future<void> thenRegistry(Future<Registry>& future, std::function<void(const std::string&)> report) {
  return thenReporting(future, std::move(report));
}

void release(Future<Value>&& future) { const Future<Value> released(std::move(future)); }

void releaseRegistry(Future<Registry>&& future) { const Future<Registry> released(std::move(future)); }

namespace {

// Whether `function`, as the dynamic linker bound this module's calls of it, is
// this module's own copy.
bool ownCopy(void* function) {
  Dl_info where{};
  Dl_info self{};
  if (::dladdr(function, &where) == 0 || ::dladdr(reinterpret_cast<void*>(&ownCopy), &self) == 0) {
    return false;
  }
  return where.dli_fbase == self.dli_fbase;
}

}  // namespace

bool callsItsOwnCode() {
  // A pointer to a non-virtual member function holds the function's address first.
  auto get = &SharedFutureState<Value>::get;
  void* getAddress = nullptr;
  std::memcpy(&getAddress, &get, sizeof(getAddress));
  // A std helper of std::make_shared for the state, which constructs it.
  void (*construct)(std::allocator<void>&, SharedFutureState<Value>*) =
      &std::allocator_traits<std::allocator<void>>::construct<SharedFutureState<Value>>;
  return ownCopy(getAddress) && ownCopy(reinterpret_cast<void*>(construct));
}

namespace {

// The original types' private fields, reached the one way the language allows
// from outside a class: a pointer to a member named in an explicit
// instantiation (where access is not checked), handed out by a friend of a tag.
template <class Tag, typename Tag::Member pointer>
struct Exposed {
  friend typename Tag::Member memberOf(Tag /*tag*/) { return pointer; }
};

#define CONNECTOR_EXPOSE(tag, owner, type, field) \
  struct tag {                                    \
    using Member = type owner::*;                 \
    friend Member memberOf(tag);                  \
  };                                              \
  template struct Exposed<tag, &owner::field>

using ValueState = SharedFutureState<Value>;
using RegistryState = SharedFutureState<Registry>;
CONNECTOR_EXPOSE(ValueMutex, ValueState, std::mutex, mutex);
CONNECTOR_EXPOSE(ValueResult, ValueState, void*, result);
CONNECTOR_EXPOSE(ValueStatus, ValueState, std::int32_t, status);
CONNECTOR_EXPOSE(ValueHandle, Future<Value>, std::shared_ptr<ValueState>, state);
CONNECTOR_EXPOSE(RegistryMutex, RegistryState, std::mutex, mutex);
CONNECTOR_EXPOSE(RegistryResult, RegistryState, void*, result);
CONNECTOR_EXPOSE(RegistryStatus, RegistryState, std::int32_t, status);
CONNECTOR_EXPOSE(RegistryHandle, Future<Registry>, std::shared_ptr<RegistryState>, state);
#undef CONNECTOR_EXPOSE

template <class MutexTag, class ResultTag, class StatusTag, class HandleTag, class F>
FieldsSeen seenThrough(F& future) {
  auto& state = *(future.*memberOf(HandleTag{}));
  std::lock_guard<std::mutex> lock(state.*memberOf(MutexTag{}));
  void* const result = state.*memberOf(ResultTag{});
  return FieldsSeen{state.*memberOf(StatusTag{}), result != nullptr, result};
}

}  // namespace

FieldsSeen fieldsOf(Future<Value>& future) {
  return seenThrough<ValueMutex, ValueResult, ValueStatus, ValueHandle>(future);
}

FieldsSeen fieldsOfRegistry(Future<Registry>& future) {
  return seenThrough<RegistryMutex, RegistryResult, RegistryStatus, RegistryHandle>(future);
}

const std::type_info& continuationBaseType() { return typeid(foundation::spf::detail::ContinuationBase<Value>); }

}  // namespace connector::testing::original
