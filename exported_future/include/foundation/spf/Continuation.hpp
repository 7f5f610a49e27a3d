// foundation::spf::detail::ContinuationBase<T> and Continuation<T, F, R>: the one
// continuation an exported shared state may hold, attached by then(). Part of
// <foundation/spf/Future.hpp>; include that.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <foundation/spf/FutureFwd.hpp>

#pragma GCC visibility push(hidden)  // every module keeps its own copy: see Future.hpp

namespace foundation::spf {
namespace detail {

// The error of a broken promise, made once per module: failing a state when
// there is no memory for a new error (newBrokenPromiseError, below) copies it
// and allocates nothing.
// then() and a promise's constructor make sure it exists before it can be
// needed. Made by a throw, not std::make_exception_ptr: an instantiation of a
// std template exported by this module could serve another module's calls and
// so keep this one from unloading. Without memory for its message the call
// throws std::bad_alloc (which must not become the error), and a later call
// makes it again.
//
// The copy is destroyed when the module is unloaded (or the process exits), so
// that a module loaded and unloaded again leaves nothing behind: the
// exit-time destructor is wanted.
inline const std::exception_ptr& brokenPromiseError() {
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
  static const std::exception_ptr error = [] {
    try {
      throw std::runtime_error("Promise destroyed before it provided a value.");
    } catch (const std::runtime_error&) {
      return std::current_exception();
    }
  }();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  return error;
}

// A new copy of the broken-promise error, "Promise destroyed before it provided
// a value.", for one state that fails with it: every failed request has an
// error object of its own, as std::promise gives one. Without memory for it,
// the module's one shared copy (brokenPromiseError(), which must exist by then):
// failing never needs memory.
inline std::exception_ptr newBrokenPromiseError() noexcept {
  try {
    throw std::runtime_error("Promise destroyed before it provided a value.");
  } catch (const std::runtime_error&) {
    return std::current_exception();
  } catch (...) {  // std::bad_alloc
  }
  return brokenPromiseError();
}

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

// The base of every continuation attached to an spf state. The state uses it only
// through these two virtual operations, in this slot order.
template <class T>
class ContinuationBase {
 public:
  virtual ~ContinuationBase() = default;
  virtual void run(Future<T>& future) = 0;
};

template <class T, class F, class R>
class Continuation final : public ContinuationBase<T> {
 public:
  // `resultState` holds the cells for the continuation's outcome itself: storing
  // what the callable returned or threw needs no memory.
  template <class G>
  Continuation(std::shared_ptr<StateWithOwnCells<R>> resultState, G&& callable)
      : func(std::forward<G>(callable)), state(std::move(resultState)) {}

  Future<R> getFuture() { return state->getFuture(); }

  // Resolves the result state with what the callable returned or threw. When the
  // thread ends inside the callable (pthread_exit, or a cancellation), the
  // result state fails with the broken-promise error and the unwinding goes on:
  // swallowing it would abort the process.
  void run(Future<T>& future) override {
    try {
      if constexpr (std::is_void_v<R>) {
        func(future);
        state->setValue();
      } else {
        state->setValueInOwnCell(func(future));
      }
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // glibc unwinds an ending thread with an exception that is no C++ one:
      // std::current_exception() is empty for it (as for any foreign exception,
      // which could not be stored either), and never for a C++ one.
      if (!error) {
        if (!state->isResolved()) {
          state->setExceptionInOwnCell(newBrokenPromiseError());
        }
        throw;
      }
      state->setExceptionInOwnCell(error);
    }
  }

 private:
  F func;
  std::shared_ptr<StateWithOwnCells<R>> state;  // released before func
};

}  // namespace detail
}  // namespace foundation::spf

#pragma GCC visibility pop
