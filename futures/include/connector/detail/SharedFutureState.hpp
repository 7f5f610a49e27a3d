// connector::detail::SharedFutureState<T>: the state one Promise<T> shares with its
// Future<T>, inside the library.
//
// A state is resolved once, by its producer, with a value or an error; its one
// consumer either waits for the outcome with get() or attaches one continuation
// with then(), never both. Every rule is enforced here, under `mutex`; the handles
// add only a validity check of their own.
//
// Twin: the exported future (foundation::spf, <foundation/spf/Future.hpp>, files
// of the same names under exported_future/include/foundation/spf/) follows the
// same design: the same status values and flags, the same steps, the same error
// texts. They stay separate types because its layout is a contract between
// modules and this one is free to change. Intended differences, here against there:
// - Promise::setValue(const T&) copies the value in; there setValue(T&&) moves it.
// - Promise::setException(const std::exception_ptr&) takes the error; there
//   setException() stores the exception being handled.
// - No timed waits and no isReady(); there Future::isReady(), waitFor(), waitUntil().
// - The outcome and a continuation that fits live inside the state, a state may be
//   born resolved (makeReadyFuture), and attach() continues a future without a
//   result future; there the fields and their order are fixed, and checked.
//
// Who owns which field:
//
//   field            written by
//   cell, status     the producer (setValue, setException, abandon) or cancel
//   futureReturned   getFuture; cleared by takeResolved when it takes out a continuation
//   valueReturned    the consumer (get); cleared as above
//   continuation     the consumer (then); taken out by takeResolved
//
// Every field is read and written with `mutex` held (the fields it guards are
// marked so, and clang's thread-safety analysis checks it), except `continuationSpace`,
// which belongs to whoever set its atomic flag `continuationSpaceTaken` until
// that one clears it (attach() fills it before taking the lock, and a continuation
// living there is destroyed after the lock is released), and except while the
// state is reachable from one thread only: when it is born resolved
// (makeReadyFuture) and when it is destroyed (the last reference is gone).
//
// The outcome lives inside the state (`cell`), and so does a continuation that
// fits `continuationSpace`: a state and its continuation are one allocation.
//
// Threads. Any thread may call any operation. A continuation runs on the thread
// that resolves the state, inside that resolving call, or, when the state is
// already resolved, on the thread that calls then(), before then() returns
// (nested more than kNestingBound runs deep on that thread, a continuation runs
// later on the same thread: NestedRuns in Continuation.hpp). It always runs with
// no state mutex held, so it may call get() on the future it is
// given and may resolve other states. Whatever the resolving thread did before it
// resolved the state is visible to the consumer once get() returns or the
// continuation runs (both acquire `mutex` after the resolution released it).
//
// Lock order: then() holds this state's mutex and, inside it, takes the new
// continuation's result state's mutex, which no other thread can reach yet. No
// other operation nests state locks. A caller may hold a lock of its own that
// ranks above every state (the factory tracker's mutex does) while calling
// getFuture() or setValue() on a state that has no continuation attached.
// Each of these locks is taken inside the state's own functions, so clang's
// analysis, which sees one function at a time, cannot check this order; it
// checks that every field marked CONNECTOR_GUARDED_BY(mutex) is touched with the
// lock held.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <connector/detail/Continuation.hpp>
#include <connector/detail/FutureFwd.hpp>
#include <connector/detail/Mutex.hpp>

namespace connector::detail {

// The error of a broken promise, made once: failing a state copies it and
// allocates nothing, so a promise's destructor (which must not throw) can fail
// its state even when memory has run out. Every Promise constructor makes sure it
// exists before the promise can be destroyed.
inline const std::exception_ptr& brokenPromiseError() {
  static const std::exception_ptr error =
      std::make_exception_ptr(std::runtime_error("Promise destroyed before it provided a value."));
  return error;
}

// The tag of the constructor of a state born resolved. (A tag of its own, not an
// inline variable of namespace std: see WithCallable.)
struct BornFulfilled {};

template <class T>
class SharedFutureState : public std::enable_shared_from_this<SharedFutureState<T>> {
 public:
  SharedFutureState() = default;

  // A state born Fulfilled with a copy of `value`, as makeReadyFuture makes it.
  // Nobody else can reach it yet: no lock.
  template <class U = T>
  SharedFutureState(BornFulfilled /*tag*/, const std::enable_if_t<!std::is_void_v<U>, U>& value) {
    new (&cell.value) U(value);
    status = Status::Fulfilled;
  }

  SharedFutureState(const SharedFutureState&) = delete;
  SharedFutureState& operator=(const SharedFutureState&) = delete;

  // Destroys the outcome, then (as a member) a continuation still attached,
  // without running it. No lock: the last reference is gone, and its release made
  // every write of the other threads visible here. Destroying the value may run
  // foreign code, such as a factory's destructor.
  ~SharedFutureState() {
    if (status == Status::Fulfilled) {
      if constexpr (!std::is_void_v<T>) {
        cell.value.~T();
      }
    } else if (status == Status::Failed) {
      cell.error.~exception_ptr();
    }
  }

  // SharedFutureState::getFuture
  //
  // Hands out the one future of this state.
  // Throws std::runtime_error "Promise already returned a future." on a second call.
  Future<T> getFuture() CONNECTOR_EXCLUDES(mutex) {
    const MutexLock lock(mutex);
    if (futureReturned) {
      throw std::runtime_error("Promise already returned a future.");
    }
    futureReturned = true;
    return Future<T>(this->shared_from_this());
  }

  // SharedFutureState::setValue
  //
  // Resolves a pending state with a copy of `value` (no argument for T = void) and
  // runs an attached continuation on this thread before returning.
  // - Cancelled: returns, storing nothing.
  // - Fulfilled or Failed: throws std::runtime_error "Promise already resolved.";
  //   the first outcome stays.
  // The caller must hold a shared reference to this state for the whole call.
  template <class U = T>
  void setValue(const std::enable_if_t<!std::is_void_v<U>, U>& value) CONNECTOR_EXCLUDES(mutex) {
    UniqueLock lock(mutex);
    if (resolvable()) {
      new (&cell.value) U(value);
      status = Status::Fulfilled;
      Resolved resolved = takeResolved();
      lock.unlock();
      finish(std::move(resolved));
    }
  }

  template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
  void setValue() CONNECTOR_EXCLUDES(mutex) {
    UniqueLock lock(mutex);
    if (resolvable()) {
      status = Status::Fulfilled;
      Resolved resolved = takeResolved();
      lock.unlock();
      finish(std::move(resolved));
    }
  }

  // SharedFutureState::setException
  //
  // As setValue, resolving the state with `error` (status Failed).
  void setException(const std::exception_ptr& error) CONNECTOR_EXCLUDES(mutex) {
    UniqueLock lock(mutex);
    if (resolvable()) {
      new (&cell.error) std::exception_ptr(error);
      status = Status::Failed;
      Resolved resolved = takeResolved();
      lock.unlock();
      finish(std::move(resolved));
    }
  }

  // SharedFutureState::abandon
  //
  // The broken-promise step: a pending state fails with std::runtime_error
  // "Promise destroyed before it provided a value." (brokenPromiseError(): the
  // step allocates nothing); any other state is left as it is. In every case an
  // attached continuation of a resolved state runs and the waiters are woken.
  void abandon() CONNECTOR_EXCLUDES(mutex) {
    const std::exception_ptr& broken = brokenPromiseError();
    UniqueLock lock(mutex);
    if (status == Status::Pending) {
      new (&cell.error) std::exception_ptr(broken);
      status = Status::Failed;
    }
    Resolved resolved = takeResolved();
    lock.unlock();
    finish(std::move(resolved));
  }

  // SharedFutureState::cancel
  //
  // Declares that no value will come: a pending state becomes Cancelled, waiters
  // wake and get() throws "Future has been cancelled."; a later setValue or
  // setException returns quietly and stores nothing. An attached continuation is
  // never run; it is deleted with the state. A resolved state is left as it is.
  // The library itself never cancels.
  void cancel() CONNECTOR_EXCLUDES(mutex) {
    UniqueLock lock(mutex);
    if (status == Status::Pending) {
      status = Status::Cancelled;
    }
    Resolved resolved = takeResolved();
    lock.unlock();
    finish(std::move(resolved));
  }

  // SharedFutureState::get
  //
  // Waits until the state is resolved, then moves the value out (the cell keeps a
  // moved-from value, so the state no longer keeps the object alive) or rethrows
  // the stored error. There is no time-out.
  // Throws std::runtime_error:
  // - "Future already returned it's value or has an associated continuation." when
  //   get() was called before (even while that call still waits) or a
  //   continuation is attached;
  // - "Future has been cancelled." for a Cancelled state;
  // - "Invalid Future state reached." for a status word outside its four values.
  T get() CONNECTOR_EXCLUDES(mutex) {
    UniqueLock lock(mutex);
    if (valueReturned || continuation) {
      throw std::runtime_error("Future already returned it's value or has an associated continuation.");
    }
    valueReturned = true;
    condition.wait(lock, [this]() CONNECTOR_REQUIRES(mutex) { return status != Status::Pending; });
    switch (status) {
      case Status::Fulfilled:
        if constexpr (!std::is_void_v<T>) {
          return std::move(cell.value);
        } else {
          return;
        }
      case Status::Failed:
        std::rethrow_exception(cell.error);
      case Status::Cancelled:
        throw std::runtime_error("Future has been cancelled.");
      default:
        throw std::runtime_error("Invalid Future state reached.");
    }
  }

  // SharedFutureState::then
  //
  // Attaches `callable` as the one continuation and returns the future of its
  // result. The callable is invoked as callable(Future<T>&) with a future of this
  // (resolved) state and gets the outcome itself with get(). It runs at once, on
  // this thread and before then() returns, when the state is already resolved;
  // otherwise inside the later resolution.
  // Throws std::runtime_error "Future already has returned it's value or has an
  // associated continuation." when get() was called or a continuation is attached;
  // the callable is then left untouched.
  template <class F>
  Future<std::invoke_result_t<std::decay_t<F>&, Future<T>&>> then(F&& callable) CONNECTOR_EXCLUDES(mutex) {
    using R = std::invoke_result_t<std::decay_t<F>&, Future<T>&>;
    // Declared before the lock: if getFuture() throws, the lock is released first,
    // and the continuation (with the callable's destructor) goes unlocked.
    ContinuationPtr next;
    UniqueLock lock(mutex);
    if (valueReturned || continuation) {
      throw std::runtime_error("Future already has returned it's value or has an associated continuation.");
    }
    // The result state is made first: if an allocation fails, the callable is
    // still untouched, and nothing of it is destroyed under the lock.
    auto resultState = std::make_shared<SharedFutureState<R>>();
    auto* const attached =
        place<Continuation<T, std::decay_t<F>, R>>(next, std::move(resultState), std::forward<F>(callable));
    Future<R> resultFuture = attached->getFuture();
    continuation = std::move(next);
    Resolved resolved = takeResolved();
    lock.unlock();
    finish(std::move(resolved));
    return resultFuture;
  }

  // SharedFutureState::attach
  //
  // As then(), for a caller that has no use for the result future: the callable is
  // attached as the continuation with no result state of its own, and what it
  // throws is dropped, as it would be in a result state nobody holds. Refused
  // with the error of then(), the callable has been consumed (and destroyed).
  template <class F>
  void attach(F&& callable) CONNECTOR_EXCLUDES(mutex) {
    // Made before the lock: the callable is moved only once nothing can fail, and
    // its move runs unlocked.
    ContinuationPtr next;
    place<DetachedContinuation<T, std::decay_t<F>>>(next, WithCallable{}, std::forward<F>(callable));
    UniqueLock lock(mutex);
    if (valueReturned || continuation) {
      lock.unlock();
      throw std::runtime_error("Future already has returned it's value or has an associated continuation.");
    }
    continuation = std::move(next);
    Resolved resolved = takeResolved();
    lock.unlock();
    finish(std::move(resolved));
  }

 private:
  // Decides whether a resolution may store its outcome: true when the state is
  // Pending, false when it is Cancelled (the outcome is dropped).
  bool resolvable() const CONNECTOR_REQUIRES(mutex) {
    if (status == Status::Pending) {
      return true;
    }
    if (status == Status::Cancelled) {
      return false;
    }
    throw std::runtime_error("Promise already resolved.");
  }

  // What the last step of a resolution, or of then(), does once `mutex` is
  // released: run the continuation taken out, or wake the waiters.
  struct Resolved;

  // The last step of every resolution and of then(), under `mutex`: a
  // continuation of a resolved state is taken out, and the handles' flags are
  // cleared, so that the continuation's future may be read.
  Resolved takeResolved() CONNECTOR_REQUIRES(mutex) {
    Resolved resolved;
    resolved.resolved = status != Status::Pending;
    if (continuation && (status == Status::Fulfilled || status == Status::Failed)) {
      resolved.next = std::move(continuation);
      futureReturned = false;
      valueReturned = false;
    }
    return resolved;
  }

  // Then, with `mutex` released: a continuation taken out runs, at once or, nested
  // too deep, put off (NestedRuns in Continuation.hpp). The waiters are woken
  // last, after the continuation has returned (or thrown) and been deleted, and
  // only when the state is resolved: attaching to a pending state wakes nobody.
  // The caller holds a shared reference to the state, which keeps it alive up to
  // the wake-up (the continuation may drop every other one), or until the run is
  // put off (the queued run holds one of its own).
  void finish(Resolved&& resolved) CONNECTOR_EXCLUDES(mutex) {
    if (resolved.next) {
      NestedRuns& runs = NestedRuns::ofThisThread();
      if (runs.depth == 0) {
        const Nesting outermost(runs);
        try {
          runContinuation(std::move(resolved.next));
        } catch (...) {
          runs.drain();
          throw;
        }
        runs.drain();
      } else if (runs.depth < kNestingBound || !putOff(runs, resolved.next)) {
        const Nesting nested(runs);
        runContinuation(std::move(resolved.next));
      }
      return;
    }
    if (resolved.resolved) {
      condition.notify_all();
    }
  }

  // Destroys a continuation where it lives: in `continuationSpace` (which it
  // then frees), or on the heap.
  class ContinuationDeleter {
   public:
    ContinuationDeleter() = default;
    explicit ContinuationDeleter(std::atomic<bool>* space) : space(space) {}
    void operator()(ContinuationBase<T>* attached) const noexcept {
      if (space) {
        attached->~ContinuationBase<T>();
        space->store(false, std::memory_order_release);
      } else {
        delete attached;
      }
    }

   private:
    std::atomic<bool>* space = nullptr;
  };
  using ContinuationPtr = std::unique_ptr<ContinuationBase<T>, ContinuationDeleter>;

  struct Resolved {
    ContinuationPtr next;   // the continuation to run, or null
    bool resolved = false;  // the state is no longer Pending
  };

  // A run of this state's continuation, put off.
  class PutOff final : public PutOffRun {
   public:
    PutOff(std::shared_ptr<SharedFutureState> owner, ContinuationPtr&& taken) noexcept
        : state(std::move(owner)), continuation(std::move(taken)) {}
    void runAndDelete() override {
      const std::unique_ptr<PutOff> self(this);  // the state's reference goes after the wake-up
      state->runContinuation(std::move(continuation));
    }

   private:
    std::shared_ptr<SharedFutureState> state;
    ContinuationPtr continuation;  // before `state` goes: it may live in the state's space
  };

  // Runs `next` with a future of this state, destroys it (one that lives in
  // `continuationSpace` is kept alive, with the state, by the caller's
  // reference), then wakes the waiters, however run() ends.
  void runContinuation(ContinuationPtr&& next) CONNECTOR_EXCLUDES(mutex) {
    struct WakeWaiters {
      CondVar& condition;
      ~WakeWaiters() { condition.notify_all(); }
    } const wake{condition};
    ContinuationPtr running = std::move(next);
    Future<T> future(this->shared_from_this());
    running->run(future);
  }

  // Queues the run of `next` on this thread; false, leaving `next` as it was,
  // when there is no memory for it.
  bool putOff(NestedRuns& runs, ContinuationPtr& next);

  // Makes a continuation of type C into `owner`: in `continuationSpace` when it
  // fits and is free, on the heap otherwise. The space stays taken for as long as
  // the continuation exists; one that attaches another to the future it runs
  // with therefore puts the new one on the heap.
  template <class C, class... Args>
  C* place(ContinuationPtr& owner, Args&&... args) {
    if constexpr (sizeof(C) <= sizeof(continuationSpace) && alignof(C) <= alignof(std::max_align_t)) {
      if (!continuationSpaceTaken.exchange(true, std::memory_order_acquire)) {
        C* made = nullptr;
        try {
          made = new (continuationSpace) C(std::forward<Args>(args)...);
        } catch (...) {
          continuationSpaceTaken.store(false, std::memory_order_release);
          throw;
        }
        owner = ContinuationPtr(made, ContinuationDeleter(&continuationSpaceTaken));
        return made;
      }
    }
    C* const made = new C(std::forward<Args>(args)...);
    owner = ContinuationPtr(made);
    return made;
  }

  // The outcome: a T when Fulfilled (nothing for T = void), a std::exception_ptr
  // when Failed, nothing otherwise.
  union Cell {
    Cell() noexcept {}
    ~Cell() {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;
    std::conditional_t<std::is_void_v<T>, char, T> value;
    std::exception_ptr error;
  };

  // Guards every field below but continuationSpace and its flag (see the top of
  // this file). Never held while a continuation runs or while waiters are woken.
  // Ranks below any lock of a caller (see "Lock order" at the top of this file).
  Mutex mutex;
  // get() waits on it while status is Pending; notified (all waiters) once a
  // resolution, and any continuation it ran, is complete.
  CondVar condition;
  Cell cell CONNECTOR_GUARDED_BY(mutex);  // what it holds is given by `status`
  // Room for one continuation; taken while one lives there (see place()).
  alignas(std::max_align_t) unsigned char continuationSpace[48];
  std::atomic<bool> continuationSpaceTaken{false};
  // At most one; null when none. Destroyed before the space.
  ContinuationPtr continuation CONNECTOR_GUARDED_BY(mutex);
  Status status CONNECTOR_GUARDED_BY(mutex) = Status::Pending;
  bool futureReturned CONNECTOR_GUARDED_BY(mutex) = false;  // set by getFuture
  bool valueReturned CONNECTOR_GUARDED_BY(mutex) = false;   // set by get
};

template <class T>
bool SharedFutureState<T>::putOff(NestedRuns& runs, ContinuationPtr& next) {
  PutOff* const run = new (std::nothrow) PutOff(this->shared_from_this(), std::move(next));
  if (run == nullptr) {
    return false;
  }
  runs.putOff(run);
  return true;
}

}  // namespace connector::detail

#include <connector/detail/Future.hpp>
