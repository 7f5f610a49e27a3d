// <foundation/spf/Future.hpp>: foundation::spf::Promise<T> and Future<T>, the
// future type that crosses module boundaries. The one header a module includes:
// it brings the promise, the state and the layout checks with it.
//
// Synopsis
//
//   namespace foundation::spf {
//     template <class T> class Future {          // move-only; the consumer's end
//       T get();                                 // wait, then take the value or rethrow
//       template <class F> Future<R> then(F&&);  // F(Future<T>&) -> R; runs once, when resolved
//       bool isReady() const;                    // resolved? takes nothing
//       bool waitFor(duration) const;            // wait at most this long; false: time ran out
//       bool waitUntil(time_point) const;
//     };
//     template <class T> class Promise {         // move-only; the producer's end
//       Promise();
//       Future<T> getFuture();
//       void setValue(T&& value);                // moves the value in
//       void setException();                     // the exception being handled
//       void setException(const std::exception_ptr& error);
//     };                                         // destroyed unresolved: the future fails
//     template <class T> Future<T> makeReadyFuture(T&& value);  // a state born resolved
//   }
//
// Files: FutureFwd.hpp (declarations, the status word), Continuation.hpp,
// SharedFutureState.hpp (the state, its layout and protocol: the contract between
// modules), this file (the future), Promise.hpp, Layout.hpp (the layout checks).
//
// Modules. Each module that includes this header compiles its own copy of every
// function of these templates, and keeps it hidden (the headers set hidden
// visibility for their own declarations, whatever the module's flags): no module
// exports them, so the dynamic linker never binds one module's calls to another
// module's copy, which may come from another version of this header. What the
// modules share is the state's layout and protocol (SharedFutureState.hpp), not
// code: each module's continuation is reached through its own virtual table, and
// type_info of these types compares equal across modules by name. What the
// headers cannot hide is std's: measured with g++ 12 (with and without
// -fvisibility=hidden), a member template of a std class instantiated for one
// of these types keeps std's default visibility and is exported
// (std::condition_variable::wait with a predicate of ours, the constructors of
// std::__shared_count that std::allocate_shared uses for a state); clang 14
// exports none of these, only std::__enable_shared_from_this_base for a state,
// std's code alone. So the waits are loops rather than the predicate overloads,
// and the state is made with an allocator named by this edition of the headers
// (StateAllocator), whose std helpers another edition does not share. Such
// exports also decide whether a consumer module can be unloaded: g++ makes
// GNU-unique statics for std::make_shared and std::allocate_shared, and the
// module that first defines one in a process is never unmapped, unless a
// version script keeps it local (the users' page gives the recipe for consumer
// modules; tests/registry/ConsumerUnloadHost.cpp shows both).
//
// Twin: the library's internal futures (connector::detail, futures/ in the
// library's sources, never installed) follow the same design, in files of the
// same names: the same status values and flags, the same steps, the same error
// texts. They stay separate types because this layout is a contract between
// modules and theirs is free to change. Intended differences, here against there:
// - Promise::setValue(T&&) moves the value in; there setValue(const T&) copies it.
// - Promise::setException() stores the exception being handled; both have
//   setException(const std::exception_ptr&), which takes the error.
// - Future::isReady(), waitFor() and waitUntil(); there no timed waits.
// - The state's fields and their order are fixed (SharedFutureState.hpp, checked
//   in Layout.hpp); there the outcome and a small continuation live inside the
//   state, and attach() continues a future without making a result future. Both
//   make a state born resolved with makeReadyFuture (here moving the value in).
// - detail::PromiseWithFailureCell makes a state that holds its error cell
//   itself, and detail::PromiseWithOwnCells, makeReadyFuture and then()'s result
//   states hold their value's cell too; there every state holds its outcome.
// - A state failed by a promise's destruction gets an error object of its own
//   (newBrokenPromiseError); there every such state shares the module's one.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <foundation/spf/FutureFwd.hpp>
#include <foundation/spf/SharedFutureState.hpp>

#pragma GCC visibility push(hidden)  // every module keeps its own copy: see above

namespace foundation::spf {

// foundation::spf::Future<T>
//
// The consumer's end. Valid from construction (with a state) until moved from,
// until then() is called on it, or until destroyed. Destroying it neither cancels
// nor resolves the state.
template <class T>
class Future {
 public:
  explicit Future(std::shared_ptr<detail::SharedFutureState<T>>&& sharedState) noexcept
      : state(std::move(sharedState)), valid(state != nullptr) {}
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
  // Relaxed: only this handle's own operations read its flag, and none may run
  // on another thread while it is destroyed; no module reads a handle it does
  // not hold (a move takes the flag over with an exchange), so no order with
  // the reference's release is needed.
  ~Future() {
    if (valid.load(std::memory_order_relaxed)) {
      valid.store(false, std::memory_order_relaxed);
    }
  }

  // Future::get
  //
  // Blocks until the state is resolved; returns the value, moved out of the state
  // (which then no longer keeps it alive), or rethrows the stored error.
  // Throws std::runtime_error:
  // - "Future state isn't valid!" when moved from or after then();
  // - "Future already returned it's value or has an associated continuation." on a
  //   second get();
  // - "Future has been cancelled." when the state was cancelled;
  // - "Invalid Future state reached." when the status word is corrupt.
  //
  // The handle's own reference keeps the state alive for the call: get() runs
  // no continuation, so nothing but the caller could destroy the handle, and
  // the caller may not while it calls it (unlike then(), whose continuation
  // may). T's move constructor must not destroy this handle either.
  T get() {
    checkValid();
    return state->get();
  }

  // Future::then
  //
  // Attaches `callable`, invoked once as callable(Future<T>&) with a future of the
  // resolved state; it takes the outcome with get() on that future. Returns the
  // future of what the callable returns, or of what it throws. Runs on the
  // resolving thread inside the resolving call, or here, before then() returns,
  // when the state is already resolved; nested more than kNestingBound runs deep
  // on this thread, later on the same thread (NestedRuns in Continuation.hpp).
  // Afterwards this future is not valid.
  // Throws std::runtime_error "Future state isn't valid!" when not valid (the
  // callable is not touched), and "Future already has returned it's value or has
  // an associated continuation." after get().
  //
  // The continuation may destroy this handle (it may own it): then() keeps its
  // own reference to the state for the whole call and touches nothing of the
  // handle after calling the state.
  template <class F>
  auto then(F&& callable) {
    if (!valid.exchange(false)) {
      throw std::runtime_error("Future state isn't valid!");
    }
    const std::shared_ptr<detail::SharedFutureState<T>> keep = state;
    return keep->then(std::forward<F>(callable));
  }

  // Future::isReady
  //
  // Whether the state is resolved (fulfilled, failed or cancelled), so that get()
  // would not block. Neither takes the value nor attaches anything.
  // Throws std::runtime_error "Future state isn't valid!" when not valid.
  bool isReady() const {
    checkValid();
    return state->isResolved();
  }

  // Future::waitFor, Future::waitUntil
  //
  // Blocks until the state is resolved or the time is up, and returns whether it is
  // resolved; false means the time ran out (no exception). Neither takes the value
  // nor attaches anything: get() or then() may follow. Resolved means what
  // isReady() says, whoever resolved the state: a wait made while a continuation
  // of the state runs (its own included) reports it resolved (see "Timed waits" in
  // SharedFutureState.hpp). A timeout too large for the steady clock
  // (nanoseconds::max(), hours::max()) waits like waitUntil with the largest
  // time point.
  // Throws std::runtime_error "Future state isn't valid!" when not valid.
  template <class Rep, class Period>
  bool waitFor(const std::chrono::duration<Rep, Period>& timeout) const {
    checkValid();
    const std::shared_ptr<detail::SharedFutureState<T>> keep = state;
    return keep->waitFor(timeout);
  }

  template <class Clock, class Duration>
  bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline) const {
    checkValid();
    const std::shared_ptr<detail::SharedFutureState<T>> keep = state;
    return keep->waitUntil(deadline);
  }

 private:
  friend struct detail::SharedFutureStateLayoutCheck;

  void checkValid() const {
    if (!valid.load()) {
      throw std::runtime_error("Future state isn't valid!");
    }
  }

  std::shared_ptr<detail::SharedFutureState<T>> state;
  std::atomic<bool> valid;
};

// foundation::spf::makeReadyFuture
//
// A valid future whose new state is already Fulfilled with `value`, moved in; no
// promise exists for it. The same state, to every module, as a promise's
// getFuture and setValue make, with none of their locking. The value lives in
// the state's own cell (detail::StateWithOwnCells): one allocation. Throws
// std::bad_alloc (leaving `value` untouched when the state could not be made),
// or what T's move constructor throws (the state is then not made).
template <class T>
Future<T> makeReadyFuture(T&& value) {
  static_assert(!std::is_lvalue_reference_v<T>, "the value is moved in: pass an rvalue");
  return Future<T>(std::allocate_shared<detail::StateWithOwnCells<T>>(
      detail::StateAllocator<detail::StateWithOwnCells<T>>(), detail::BornFulfilled{}, std::forward<T>(value)));
}

}  // namespace foundation::spf

#pragma GCC visibility pop

#include <foundation/spf/Promise.hpp>
