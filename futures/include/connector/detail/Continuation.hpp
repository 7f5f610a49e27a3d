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

// Continuations nested on one thread. A continuation that resolves another state
// runs that state's continuation inside its own run, and so on: a chain of then()
// links would recurse once per link on the resolving thread's stack. So, per
// thread (and per module: each module keeps its own copy of this code), runs are
// counted as they nest, and the rule is:
// - up to kNestingBound runs deep, a continuation runs at once, inside the call
//   that resolved its state (or attached it to a resolved one);
// - deeper, the call puts the run off and returns: the run is queued on this
//   thread, and the outermost run on this thread (the one at depth 1) runs the
//   queued runs when it returns, before the outermost resolving call returns.
//   Runs put off by one run go before those queued earlier, in the order they
//   were put off.
// The continuation runs on the resolving thread either way, and the links of one
// chain run in their order. Only nesting deeper than kNestingBound sees a call
// return before the run it caused, and runs of different states may then come in
// another order than unbounded nesting would give (a state resolved after a deep
// chain's may see its continuation run before that chain's tail). So a
// continuation that runs that deep must not block on this thread for a run it
// caused (a get() on the future then() returned for the state it just resolved):
// that run comes only after it returns. Without memory to queue a run, it runs at
// once.
inline constexpr int kNestingBound = 64;

// A run put off; queued in an intrusive list, so queuing allocates only the run.
class PutOffRun {
 public:
  PutOffRun() = default;
  PutOffRun(const PutOffRun&) = delete;
  PutOffRun& operator=(const PutOffRun&) = delete;
  virtual ~PutOffRun() = default;
  // Runs the continuation, wakes its state's waiters, and deletes this.
  virtual void runAndDelete() = 0;
  PutOffRun* next = nullptr;
};

// This thread's nesting. Trivially destructible and constant-initialised: a
// thread-exit destructor would keep the module from being unloaded.
struct NestedRuns {
  int depth;
  PutOffRun* head;       // the queued runs, in the order they will run
  PutOffRun** insertAt;  // where the next put-off run goes; null: at the head

  static NestedRuns& ofThisThread() noexcept {
    thread_local NestedRuns runs{0, nullptr, nullptr};
    return runs;
  }

  void putOff(PutOffRun* run) noexcept {
    PutOffRun** const at = insertAt != nullptr ? insertAt : &head;
    run->next = *at;
    *at = run;
    insertAt = &run->next;
  }

  // Runs the queued runs; called by the outermost run only. Should one throw
  // (a thread that ends inside it), the rest still run before the error goes on.
  void drain() {
    while (PutOffRun* const run = head) {
      head = run->next;
      insertAt = nullptr;
      try {
        run->runAndDelete();
      } catch (...) {
        drain();
        throw;
      }
    }
  }
};

// Counts one run for as long as it lasts.
struct Nesting {
  explicit Nesting(NestedRuns& counted) noexcept : runs(counted) { ++runs.depth; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  ~Nesting() { --runs.depth; }
  NestedRuns& runs;
};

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
  // that resolved the source state, except the unwinding of a thread that ends
  // inside it (pthread_exit, or a cancellation): swallowing that would abort the
  // process, so it goes on, and the result state fails as a broken promise.
  void run(Future<T>& future) override {
    try {
      if constexpr (std::is_void_v<R>) {
        func(future);
        state->setValue();
      } else {
        state->setValue(func(future));
      }
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      // glibc unwinds an ending thread with an exception that is no C++ one:
      // std::current_exception() is empty for it (as for any foreign exception,
      // which could not be stored either), and never for a C++ one.
      if (!error) {
        state->abandon();
        throw;
      }
      state->setException(error);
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

  // The unwinding of a thread that ends inside the callable goes on, as in
  // Continuation::run.
  void run(Future<T>& future) override {
    try {
      func(future);
    } catch (...) {
      if (!std::current_exception()) {
        throw;
      }
    }
  }

 private:
  F func;
};

}  // namespace connector::detail
