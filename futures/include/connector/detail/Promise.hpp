// connector::detail::Promise<T>: the producer's end of a shared state.
//
// A promise creates its state, hands out the one future, and resolves the state
// once. Destroying a promise that never provided a value fails the state with
// std::runtime_error "Promise destroyed before it provided a value." (the
// broken-promise step), which runs an attached continuation on the destroying
// thread. A promise is move-only; a moved-from promise refuses every operation
// with "Promise state isn't valid!" and its destruction leaves the state alone.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <connector/detail/Future.hpp>
#include <connector/detail/SharedFutureState.hpp>

namespace connector::detail {

template <class T>
class Promise {
 public:
  // Also makes the broken-promise error, if it was not made yet, so that the
  // destructor needs no memory to fail the state.
  Promise() : state((brokenPromiseError(), std::make_shared<SharedFutureState<T>>())), valid(true) {}

  Promise(Promise&& other) noexcept : state(std::move(other.state)), valid(other.valid.exchange(false)) {}

  // Abandons this promise's own state first, as its destruction would.
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      Promise previous(std::move(*this));
      state = std::move(other.state);
      valid = other.valid.exchange(false);
    }
    return *this;
  }

  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  ~Promise() {
    // A moved-from promise is the common case on the library's paths: it skips the
    // locked exchange.
    if (valid.load(std::memory_order_relaxed)) {
      abandon();
    }
  }

  // Promise::abandon
  //
  // Fails the state with the broken-promise step, as the promise's destruction
  // does, and leaves the promise moved from; does nothing when it is moved from
  // already. Unlike the destructor, it lets the unwinding of a thread that ends
  // inside the continuation it runs go on to the caller, instead of terminating
  // the process.
  void abandon() {
    if (!valid.exchange(false)) {
      return;
    }
    const std::shared_ptr<SharedFutureState<T>> local = std::move(state);
    local->abandon();
  }

  // Promise::getFuture
  //
  // Throws std::runtime_error "Promise state isn't valid!" when moved from, and
  // "Promise already returned a future." on a second call.
  Future<T> getFuture() {
    checkValid();
    return state->getFuture();
  }

  // Promise::setValue
  //
  // Resolves the state with a copy of `value` (no argument for T = void). A
  // continuation attached to the state runs inside this call, on this thread.
  // Throws std::runtime_error "Promise state isn't valid!" when moved from and
  // "Promise already resolved." when the state is resolved; a cancelled state
  // takes nothing and reports nothing.
  template <class U = T>
  void setValue(const std::enable_if_t<!std::is_void_v<U>, U>& value) {
    checkValid();
    const std::shared_ptr<SharedFutureState<T>> keep = state;
    keep->setValue(value);
  }

  template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
  void setValue() {
    checkValid();
    const std::shared_ptr<SharedFutureState<T>> keep = state;
    keep->setValue();
  }

  // Promise::setException
  //
  // As setValue, resolving the state with `error`.
  void setException(const std::exception_ptr& error) {
    checkValid();
    const std::shared_ptr<SharedFutureState<T>> keep = state;
    keep->setException(error);
  }

 private:
  void checkValid() const {
    if (!valid.load()) {
      throw std::runtime_error("Promise state isn't valid!");
    }
  }

  std::shared_ptr<SharedFutureState<T>> state;
  std::atomic<bool> valid;
};

}  // namespace connector::detail
