// connector::detail::SharedFutureState<T>: the state one Promise<T> shares with its
// Future<T>, inside the library.
//
// A state is resolved once, by its producer, with a value or an error; its one
// consumer either waits for the outcome with get() or attaches one continuation
// with then(), never both. Every rule is enforced here, under `mutex`; the handles
// add only a validity check of their own.
//
// Who owns which field:
//
//   field            written by
//   result, status   the producer (setValue, setException, abandon) or cancel
//   futureReturned   getFuture; cleared by notifyResolved when it runs a continuation
//   valueReturned    the consumer (get); cleared as above
//   continuation     the consumer (then); taken out by notifyResolved
//
// Every field is read and written with `mutex` held.
//
// Threads. Any thread may call any operation. A continuation runs on the thread
// that resolves the state, inside that resolving call, or, when the state is
// already resolved, on the thread that calls then(), before then() returns. It
// always runs with no state mutex held, so it may call get() on the future it is
// given and may resolve other states. Whatever the resolving thread did before it
// resolved the state is visible to the consumer once get() returns or the
// continuation runs (both acquire `mutex` after the resolution released it).
//
// Lock order: then() holds this state's mutex and, inside it, takes the new
// continuation's result state's mutex, which no other thread can reach yet. No
// other operation nests state locks. A caller may hold a lock of its own that
// ranks above every state (the factory tracker's mutex does) while calling
// getFuture() or setValue() on a state that has no continuation attached.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <connector/detail/Continuation.hpp>
#include <connector/detail/FutureFwd.hpp>

namespace connector::detail {

template <class T>
class SharedFutureState : public std::enable_shared_from_this<SharedFutureState<T>> {
 public:
  SharedFutureState() = default;
  SharedFutureState(const SharedFutureState&) = delete;
  SharedFutureState& operator=(const SharedFutureState&) = delete;

  // Takes the result cell out under `mutex` (which makes every write to it
  // visible here), then frees it unlocked: destroying the value may run foreign
  // code, such as a factory's destructor. A continuation still attached is then
  // deleted without being run.
  ~SharedFutureState() {
    void* cell = nullptr;
    Status outcome = Status::Pending;
    {
      std::lock_guard<std::mutex> lock(mutex);
      cell = std::exchange(result, nullptr);
      outcome = status;
    }
    freeCell(cell, outcome);
  }

  // SharedFutureState::getFuture
  //
  // Hands out the one future of this state.
  // Throws std::runtime_error "Promise already returned a future." on a second call.
  Future<T> getFuture() {
    std::lock_guard<std::mutex> lock(mutex);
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
  void setValue(const std::enable_if_t<!std::is_void_v<U>, U>& value) {
    std::unique_lock<std::mutex> lock(mutex);
    if (resolvable(lock)) {
      result = new U(value);
      status = Status::Fulfilled;
      notifyResolved(lock);
    }
  }

  template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
  void setValue() {
    std::unique_lock<std::mutex> lock(mutex);
    if (resolvable(lock)) {
      status = Status::Fulfilled;
      notifyResolved(lock);
    }
  }

  // SharedFutureState::setException
  //
  // As setValue, resolving the state with `error` (status Failed).
  void setException(const std::exception_ptr& error) {
    std::unique_lock<std::mutex> lock(mutex);
    if (resolvable(lock)) {
      result = new std::exception_ptr(error);
      status = Status::Failed;
      notifyResolved(lock);
    }
  }

  // SharedFutureState::abandon
  //
  // The broken-promise step: a pending state fails with std::runtime_error
  // "Promise destroyed before it provided a value."; any other state is left as it
  // is. In every case an attached continuation of a resolved state runs and the
  // waiters are woken.
  void abandon() {
    std::unique_lock<std::mutex> lock(mutex);
    if (status == Status::Pending) {
      result = new std::exception_ptr(
          std::make_exception_ptr(std::runtime_error("Promise destroyed before it provided a value.")));
      status = Status::Failed;
    }
    notifyResolved(lock);
  }

  // SharedFutureState::cancel
  //
  // Declares that no value will come: a pending state becomes Cancelled, waiters
  // wake and get() throws "Future has been cancelled."; a later setValue or
  // setException returns quietly and stores nothing. An attached continuation is
  // never run; it is deleted with the state. A resolved state is left as it is.
  // The library itself never cancels.
  void cancel() {
    std::unique_lock<std::mutex> lock(mutex);
    if (status == Status::Pending) {
      status = Status::Cancelled;
    }
    notifyResolved(lock);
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
  T get() {
    std::unique_lock<std::mutex> lock(mutex);
    if (valueReturned || continuation) {
      throw std::runtime_error("Future already returned it's value or has an associated continuation.");
    }
    valueReturned = true;
    condition.wait(lock, [this] { return status != Status::Pending; });
    switch (status) {
      case Status::Fulfilled:
        if constexpr (!std::is_void_v<T>) {
          return std::move(*static_cast<T*>(result));
        } else {
          return;
        }
      case Status::Failed:
        std::rethrow_exception(*static_cast<std::exception_ptr*>(result));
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
  Future<std::invoke_result_t<std::decay_t<F>&, Future<T>&>> then(F&& callable) {
    using R = std::invoke_result_t<std::decay_t<F>&, Future<T>&>;
    // Declared before the lock: if getFuture() throws, the lock is released first,
    // and the continuation (with the callable's destructor) goes unlocked.
    std::unique_ptr<Continuation<T, std::decay_t<F>, R>> next;
    std::unique_lock<std::mutex> lock(mutex);
    if (valueReturned || continuation) {
      throw std::runtime_error("Future already has returned it's value or has an associated continuation.");
    }
    // The result state is made first: if an allocation fails, the callable is
    // still untouched, and nothing of it is destroyed under the lock.
    auto resultState = std::make_shared<SharedFutureState<R>>();
    next = std::make_unique<Continuation<T, std::decay_t<F>, R>>(std::move(resultState), std::forward<F>(callable));
    Future<R> resultFuture = next->getFuture();
    continuation = std::move(next);
    notifyResolved(lock);
    return resultFuture;
  }

 private:
  // Decides whether a resolution may store its outcome. Leaves `lock` owned when it
  // returns true; releases it when the state is Cancelled (the outcome is dropped).
  bool resolvable(std::unique_lock<std::mutex>& lock) {
    if (status == Status::Pending) {
      return true;
    }
    if (status == Status::Cancelled) {
      lock.unlock();
      return false;
    }
    throw std::runtime_error("Promise already resolved.");
  }

  // The last step of every resolution and of then(). Entered with `lock` owning
  // `mutex`; returns with it released. A continuation of a resolved state is taken
  // out, run without the lock and deleted. The waiters are woken last, after the
  // continuation has returned and been deleted, and only when the state is
  // resolved: attaching to a pending state wakes nobody. The caller holds a shared
  // reference to the state, which keeps it alive up to the wake-up (the
  // continuation may drop every other one).
  void notifyResolved(std::unique_lock<std::mutex>& lock) {
    if (continuation && (status == Status::Fulfilled || status == Status::Failed)) {
      std::unique_ptr<ContinuationBase<T>> next = std::move(continuation);
      futureReturned = false;
      valueReturned = false;
      lock.unlock();
      {
        std::unique_ptr<ContinuationBase<T>> running = std::move(next);
        Future<T> future(this->shared_from_this());
        running->run(future);
      }
      condition.notify_all();
      return;
    }
    const bool resolved = status != Status::Pending;
    lock.unlock();
    if (resolved) {
      condition.notify_all();
    }
  }

  // The cell's type is given by the status it was stored under.
  static void freeCell(void* cell, Status outcome) noexcept {
    if (outcome == Status::Fulfilled) {
      if constexpr (!std::is_void_v<T>) {
        delete static_cast<T*>(cell);
      }
    } else if (outcome == Status::Failed) {
      delete static_cast<std::exception_ptr*>(cell);
    }
  }

  // Guards every field below. Never held while a continuation runs or while
  // waiters are woken.
  std::mutex mutex;
  // get() waits on it while status is Pending; notified (all waiters) once a
  // resolution, and any continuation it ran, is complete.
  std::condition_variable condition;
  // Owns a T when Fulfilled (no cell for T = void), a std::exception_ptr when
  // Failed, nothing otherwise.
  void* result = nullptr;
  std::unique_ptr<ContinuationBase<T>> continuation;  // at most one; null when none
  Status status = Status::Pending;
  bool futureReturned = false;  // set by getFuture
  bool valueReturned = false;   // set by get
};

}  // namespace connector::detail

#include <connector/detail/Future.hpp>
