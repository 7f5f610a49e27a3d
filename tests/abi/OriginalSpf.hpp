// The interface of abi_spf_original, a module compiled from the frozen first
// header of the exported future (spf-original/), with default visibility. Its
// promises, its states born resolved and its consumer steps are those of the
// original protocol: a resolution that runs a continuation clears futureReturned
// and never sets it again, and a state born resolved never had its future handed
// out. Only declarations of the future types appear here, so this header can be
// included on both sides.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "FieldsSeen.hpp"

namespace foundation::spf {
template <class T>
class Future;
}  // namespace foundation::spf

namespace connector::request_response {
class RequestResponseRegistry;
}  // namespace connector::request_response

namespace connector::testing::original {

using Value = std::shared_ptr<int>;
using Registry = std::shared_ptr<request_response::RequestResponseRegistry>;

// Producer side. A promise of the original code, kept by the module under the id
// makePromise() returns until drop() destroys it (abandoning it when unresolved).
int makePromise();
foundation::spf::Future<Value> takeFuture(int promise);
void resolve(int promise, int value);
void fail(int promise, const std::string& message);  // a std::runtime_error, through setException()
void drop(int promise);

// A state born resolved with `value`, as the original makeReadyFuture builds one:
// the state is resolved directly and the future built on it, without getFuture.
foundation::spf::Future<Value> makeReady(int value);

// Consumer side: the original get() and then(). What the continuation gets is
// reported to `report` as "value <n>" / "registry" / "no registry", or as
// "error: <what>".
int get(foundation::spf::Future<Value>& future);
std::string getRegistry(foundation::spf::Future<Registry>& future);
foundation::spf::Future<void> then(foundation::spf::Future<Value>& future,
                                   std::function<void(const std::string&)> report);
foundation::spf::Future<void> thenRegistry(foundation::spf::Future<Registry>& future,
                                           std::function<void(const std::string&)> report);

// Takes `future` over and destroys it here: when it holds the state's last
// reference, the state goes in this module (through the control block of the
// module that made it).
void release(foundation::spf::Future<Value>&& future);
void releaseRegistry(foundation::spf::Future<Registry>&& future);

// Whether the module's calls of the future's code reach its own copy, as the
// dynamic linker bound them: false when another module's copy interposes.
bool callsItsOwnCode();

// The status word and `result`, read by the original code under the state's lock.
FieldsSeen fieldsOf(foundation::spf::Future<Value>& future);
FieldsSeen fieldsOfRegistry(foundation::spf::Future<Registry>& future);

// The continuation base's type as the original code names it.
const std::type_info& continuationBaseType();

}  // namespace connector::testing::original
