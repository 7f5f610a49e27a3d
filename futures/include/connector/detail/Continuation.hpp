// connector::detail::ContinuationBase<T>, Continuation<T, F, R> and
// DetachedContinuation<T, F>: the one continuation a shared state may hold,
// attached by Future<T>::then() (a Continuation) or Future<T>::attach() (a
// DetachedContinuation, which has no result state).
//
// The source state owns its continuation, inside the state when it fits there,
// on the heap otherwise. It takes it out when it is resolved, runs it with no lock
// held and destroys it; a state destroyed with a continuation still attached
// destroys it unrun. A Continuation owns its callable and shares its own result
// state with the Future<R> that then() returned.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <connector/detail/FutureFwd.hpp>

namespace connector::detail {

template <class T>
class ContinuationBase {
 public:
  virtual ~ContinuationBase() = default;

  // Runs the continuation with a future of its resolved source state. Called at
  // most once, with no state mutex held.
  virtual void run(Future<T>& future) = 0;
};

template <class T, class F, class R>
class Continuation final : public ContinuationBase<T> {
 public:
  // Takes the callable over, with the result state made for it by then().
  template <class G>
  Continuation(std::shared_ptr<SharedFutureState<R>> resultState, G&& callable)
      : func(std::forward<G>(callable)), state(std::move(resultState)) {}

  // The one future of the result state; "Promise already returned a future." on a
  // second call.
  Future<R> getFuture() { return state->getFuture(); }

  // Calls func(future) and resolves the result state with what it returned, or
  // with whatever it threw. Nothing thrown by the callable reaches the thread
  // that resolved the source state.
  void run(Future<T>& future) override {
    try {
      if constexpr (std::is_void_v<R>) {
        func(future);
        state->setValue();
      } else {
        state->setValue(func(future));
      }
    } catch (...) {
      state->setException(std::current_exception());
    }
  }

 private:
  // Destroyed in reverse order: the result state is released before the callable.
  F func;
  std::shared_ptr<SharedFutureState<R>> state;
};

// The tag of the constructor below. (Not std::in_place: an inline variable of
// namespace std is a unique symbol in an unoptimised build, and a library that
// defines one can no longer be unloaded.)
struct WithCallable {};

// A continuation whose completion nobody observes: attached by Future<T>::attach()
// for a caller that would drop the future then() returns. It has no result state;
// whatever its callable throws ends here, as it would end unseen in a dropped
// result state.
template <class T, class F>
class DetachedContinuation final : public ContinuationBase<T> {
 public:
  template <class G>
  DetachedContinuation(WithCallable /*tag*/, G&& callable) : func(std::forward<G>(callable)) {}

  void run(Future<T>& future) override {
    try {
      func(future);
    } catch (...) {
    }
  }

 private:
  F func;
};

}  // namespace connector::detail
