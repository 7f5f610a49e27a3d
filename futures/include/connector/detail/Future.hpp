// connector::detail::Future<T>: the consumer's end of a shared state, and
// makeReadyFuture().
//
// A future is move-only. It is valid from construction (with a state) until it is
// moved from, until then() is called on it, or until it is destroyed. Destroying
// a future neither cancels nor resolves its state: the promise may still resolve
// it, and the outcome stays in the state until its last reference goes.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <utility>

#include <connector/detail/FutureFwd.hpp>
#include <connector/detail/SharedFutureState.hpp>

namespace connector::detail {

template <class T>
class Future {
 public:
  // Takes `state` over; valid exactly when it is not null.
  explicit Future(std::shared_ptr<SharedFutureState<T>>&& state) noexcept
      : state(std::move(state)), valid(this->state != nullptr) {}

  // Takes `other`'s state; `other` is no longer valid.
  Future(Future&& other) noexcept : state(std::move(other.state)), valid(other.valid.exchange(false)) {}

  Future& operator=(Future&& other) noexcept {
    if (this != &other) {
      state = std::move(other.state);
      valid = other.valid.exchange(false);
    }
    return *this;
  }

  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  // Ends the handle's validity (nobody may use it any more) and drops its reference.
  ~Future() {
    if (valid.load(std::memory_order_relaxed)) {
      valid.store(false);
    }
  }

  // Future::get
  //
  // Blocks until the state is resolved, then returns the value (moved out of the
  // state) or rethrows the stored error. The future stays valid; a second get() is
  // refused by the state.
  // Throws std::runtime_error "Future state isn't valid!" when not valid, and the
  // errors of SharedFutureState::get.
  T get() {
    if (!valid.load()) {
      throw std::runtime_error("Future state isn't valid!");
    }
    const std::shared_ptr<SharedFutureState<T>> keep = state;
    return keep->get();
  }

  // Future::then
  //
  // Attaches `callable` (invoked as callable(Future<T>&)) as the continuation and
  // returns the future of its result. The handle is no longer valid afterwards,
  // whether then() succeeds or not.
  // Throws std::runtime_error "Future state isn't valid!" when not valid (the
  // callable is left untouched), and the errors of SharedFutureState::then.
  // The continuation may destroy this handle (its owner may let go of it there):
  // then() keeps its own reference to the state for the whole call and touches
  // nothing of the handle after calling the state.
  template <class F>
  auto then(F&& callable) {
    if (!valid.exchange(false)) {
      throw std::runtime_error("Future state isn't valid!");
    }
    const std::shared_ptr<SharedFutureState<T>> keep = state;
    return keep->then(std::forward<F>(callable));
  }

  // Future::attach
  //
  // As then(), without a result future: for a caller that would drop the one
  // then() returns. The callable's errors are dropped.
  template <class F>
  void attach(F&& callable) {
    if (!valid.exchange(false)) {
      throw std::runtime_error("Future state isn't valid!");
    }
    const std::shared_ptr<SharedFutureState<T>> keep = state;  // as in then()
    keep->attach(std::forward<F>(callable));
  }

 private:
  std::shared_ptr<SharedFutureState<T>> state;
  std::atomic<bool> valid;
};

// connector::detail::makeReadyFuture
//
// A valid future whose new state is already Fulfilled with a copy of `value`. No
// promise exists for the state.
template <class T>
Future<T> makeReadyFuture(const T& value) {
  return Future<T>(std::make_shared<SharedFutureState<T>>(BornFulfilled{}, value));
}

}  // namespace connector::detail
