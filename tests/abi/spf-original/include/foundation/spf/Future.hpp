// <foundation/spf/Future.hpp>: foundation::spf::Promise<T> and Future<T>, the
// future type that crosses module boundaries.
//
// Synopsis
//
//   namespace foundation::spf {
//     template <class T> class Future {          // move-only; the consumer's end
//       T get();                                 // wait, then take the value or rethrow
//       template <class F> Future<R> then(F&&);  // F(Future<T>&) -> R; runs once, when resolved
//     };
//     template <class T> class Promise {         // move-only; the producer's end
//       Future<T> getFuture();
//       void setValue(T&& value);                // moves the value in
//       void setException();                     // the exception being handled
//     };                                         // destroyed unresolved: the future fails
//   }
//
// Header-only: every module that uses these templates compiles its own copy, and
// one shared state is handled by several modules at once (the producer resolves
// it, a consumer in another module waits on it or continues it). The state's
// layout and protocol are therefore a contract between modules:
//
// - detail::SharedFutureState<T> has, in this order after its
//   std::enable_shared_from_this base: mutex, condition, result, continuation,
//   status (32-bit), futureReturned, valueReturned. Handles hold a
//   std::shared_ptr to the state, then a std::atomic<bool> validity flag.
//   The checks at the end of this header fail the build if the layout drifts.
// - Every access to a field happens with `mutex` held; waiting and waking go
//   through `condition`. Every module must use the same implementation of
//   std::mutex, std::condition_variable, std::shared_ptr and std::exception_ptr.
// - The producer moves status from Pending to Fulfilled or Failed, storing
//   `result` in the same step. valueReturned and continuation belong to the
//   consumer. A resolution that finds a continuation takes it out, clears both
//   flags and runs it with no lock held.
//
// Threads. A continuation runs on the thread that resolves the state, inside the
// resolving call, or on the thread that calls then() when the state is already
// resolved. It runs with no lock held and may call get() on the future it is given.
// A waiting get() wakes after the resolution, and after any continuation has
// returned. What the resolving thread did before the resolution is visible to the
// consumer once get() returns or the continuation runs.
//
// Lifetime. A state runs the code of the module that created it when its last
// reference goes (the std::shared_ptr control block belongs to that module), so a
// module must not be unloaded while a future or promise it created is alive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace foundation::spf {

template <class T>
class Future;
template <class T>
class Promise;

namespace detail {

// The status word. Pending is the only one that changes; the others are final.
enum Status : std::int32_t {
  Pending = 0,
  Fulfilled = 1,
  Failed = 2,
  Cancelled = 3,
};

template <class T>
class SharedFutureState;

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
  template <class G>
  explicit Continuation(G&& callable)
      : func(std::forward<G>(callable)), state(std::make_shared<SharedFutureState<R>>()) {}

  Future<R> getFuture() { return state->getFuture(); }

  // Resolves the result state with what the callable returned or threw.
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
  F func;
  std::shared_ptr<SharedFutureState<R>> state;  // released before func
};

struct SharedFutureStateLayoutCheck;

// The state shared by one Promise<T> and its Future<T>. Its operations are those
// of the handles; see them for the contracts and the error texts.
template <class T>
class SharedFutureState : public std::enable_shared_from_this<SharedFutureState<T>> {
 public:
  SharedFutureState() = default;
  SharedFutureState(const SharedFutureState&) = delete;
  SharedFutureState& operator=(const SharedFutureState&) = delete;

  // Frees the cell as `status` directs; a continuation still attached is deleted
  // without being run.
  ~SharedFutureState() {
    std::lock_guard<std::mutex> lock(mutex);
    freeResult();
  }

  Future<T> getFuture() {
    std::lock_guard<std::mutex> lock(mutex);
    if (futureReturned) {
      throw std::runtime_error("Promise already returned a future.");
    }
    futureReturned = true;
    return Future<T>(this->shared_from_this());
  }

  // The moving resolve step: `value` is moved into the cell only when the state is
  // Pending; a Cancelled state leaves it untouched.
  template <class U = T>
  void setValue(std::enable_if_t<!std::is_void_v<U>, U>&& value) {
    std::unique_lock<std::mutex> lock(mutex);
    if (resolvable(lock)) {
      result = new U(std::move(value));
      status = Fulfilled;
      notifyResolved(lock);
    }
  }

  template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
  void setValue() {
    std::unique_lock<std::mutex> lock(mutex);
    if (resolvable(lock)) {
      status = Fulfilled;
      notifyResolved(lock);
    }
  }

  void setException(const std::exception_ptr& error) {
    std::unique_lock<std::mutex> lock(mutex);
    if (resolvable(lock)) {
      result = new std::exception_ptr(error);
      status = Failed;
      notifyResolved(lock);
    }
  }

  // Fails a pending state with "Promise destroyed before it provided a value.";
  // in every status, runs a continuation of a resolved state and wakes waiters.
  void abandon() {
    std::unique_lock<std::mutex> lock(mutex);
    if (status == Pending) {
      result = new std::exception_ptr(
          std::make_exception_ptr(std::runtime_error("Promise destroyed before it provided a value.")));
      status = Failed;
    }
    notifyResolved(lock);
  }

  // Moves a pending state to Cancelled: no value will come, waiters wake and get()
  // throws "Future has been cancelled.", an attached continuation never runs.
  // Offered for modules that need it; this project's library never cancels.
  void cancel() {
    std::unique_lock<std::mutex> lock(mutex);
    if (status == Pending) {
      status = Cancelled;
    }
    notifyResolved(lock);
  }

  T get() {
    std::unique_lock<std::mutex> lock(mutex);
    if (valueReturned || continuation) {
      throw std::runtime_error("Future already returned it's value or has an associated continuation.");
    }
    valueReturned = true;
    condition.wait(lock, [this] { return status != Pending; });
    switch (status) {
      case Fulfilled:
        if constexpr (!std::is_void_v<T>) {
          return std::move(*static_cast<T*>(result));
        } else {
          return;
        }
      case Failed:
        std::rethrow_exception(*static_cast<std::exception_ptr*>(result));
      case Cancelled:
        throw std::runtime_error("Future has been cancelled.");
      default:
        throw std::runtime_error("Invalid Future state reached.");
    }
  }

  template <class F>
  Future<std::invoke_result_t<std::decay_t<F>&, Future<T>&>> then(F&& callable) {
    using R = std::invoke_result_t<std::decay_t<F>&, Future<T>&>;
    std::unique_ptr<Continuation<T, std::decay_t<F>, R>> next;  // goes after the lock on failure
    std::unique_lock<std::mutex> lock(mutex);
    if (valueReturned || continuation) {
      throw std::runtime_error("Future already has returned it's value or has an associated continuation.");
    }
    next = std::make_unique<Continuation<T, std::decay_t<F>, R>>(std::forward<F>(callable));
    Future<R> resultFuture = next->getFuture();
    continuation = std::move(next);
    notifyResolved(lock);
    return resultFuture;
  }

 private:
  friend struct SharedFutureStateLayoutCheck;

  // True with `lock` still owned when the state is Pending; releases the lock and
  // returns false when it is Cancelled; throws "Promise already resolved." otherwise.
  bool resolvable(std::unique_lock<std::mutex>& lock) {
    if (status == Pending) {
      return true;
    }
    if (status == Cancelled) {
      lock.unlock();
      return false;
    }
    throw std::runtime_error("Promise already resolved.");
  }

  // Entered with `lock` owning `mutex`, returns with it released. The caller holds
  // a shared reference to the state up to the wake-up.
  void notifyResolved(std::unique_lock<std::mutex>& lock) {
    if (continuation && (status == Fulfilled || status == Failed)) {
      std::unique_ptr<ContinuationBase<T>> next = std::move(continuation);
      futureReturned = false;
      valueReturned = false;
      lock.unlock();
      Future<T> future(this->shared_from_this());
      next->run(future);
    } else {
      lock.unlock();
    }
    condition.notify_all();
  }

  void freeResult() noexcept {
    if (status == Fulfilled) {
      if constexpr (!std::is_void_v<T>) {
        delete static_cast<T*>(result);
      }
    } else if (status == Failed) {
      delete static_cast<std::exception_ptr*>(result);
    }
    result = nullptr;
  }

  // The fields are the inter-module contract: no field may be added, removed or
  // reordered. `mutex` guards all that follow it.
  std::mutex mutex;
  std::condition_variable condition;
  void* result = nullptr;  // a T when Fulfilled (none for void), a std::exception_ptr when Failed
  std::unique_ptr<ContinuationBase<T>> continuation;
  std::int32_t status = Pending;
  bool futureReturned = false;
  bool valueReturned = false;
};

}  // namespace detail

// foundation::spf::Future<T>
//
// The consumer's end. Valid from construction (with a state) until moved from,
// until then() is called on it, or until destroyed. Destroying it neither cancels
// nor resolves the state.
template <class T>
class Future {
 public:
  explicit Future(std::shared_ptr<detail::SharedFutureState<T>>&& state) noexcept
      : state(std::move(state)), valid(this->state != nullptr) {}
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
  ~Future() { valid.exchange(false); }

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
  T get() {
    if (!valid.load()) {
      throw std::runtime_error("Future state isn't valid!");
    }
    const std::shared_ptr<detail::SharedFutureState<T>> keep = state;
    return keep->get();
  }

  // Future::then
  //
  // Attaches `callable`, invoked once as callable(Future<T>&) with a future of the
  // resolved state; it takes the outcome with get() on that future. Returns the
  // future of what the callable returns, or of what it throws. Runs on the
  // resolving thread inside the resolving call, or here, before then() returns,
  // when the state is already resolved. Afterwards this future is not valid.
  // Throws std::runtime_error "Future state isn't valid!" when not valid (the
  // callable is not touched), and "Future already has returned it's value or has
  // an associated continuation." after get().
  template <class F>
  auto then(F&& callable) {
    if (!valid.exchange(false)) {
      throw std::runtime_error("Future state isn't valid!");
    }
    return state->then(std::forward<F>(callable));
  }

 private:
  friend struct detail::SharedFutureStateLayoutCheck;

  std::shared_ptr<detail::SharedFutureState<T>> state;
  std::atomic<bool> valid;
};

// foundation::spf::Promise<T>
//
// The producer's end. Creates the state, hands out its one future and resolves it
// once. Destroyed unresolved, it fails the state with "Promise destroyed before it
// provided a value.". A moved-from promise refuses every operation with "Promise
// state isn't valid!" and its destruction leaves the state alone.
template <class T>
class Promise {
 public:
  Promise() : state(std::make_shared<detail::SharedFutureState<T>>()), valid(true) {}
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
    if (!valid.exchange(false)) {
      return;
    }
    const std::shared_ptr<detail::SharedFutureState<T>> local = std::move(state);
    local->abandon();
  }

  // Promise::getFuture
  //
  // Throws "Promise state isn't valid!" when moved from and "Promise already
  // returned a future." on a second call.
  Future<T> getFuture() {
    checkValid();
    return state->getFuture();
  }

  // Promise::setValue
  //
  // Moves `value` into the state (the caller's object is left moved-from) and runs
  // an attached continuation on this thread. A cancelled state takes nothing and
  // leaves `value` untouched. Throws "Promise state isn't valid!" when moved from
  // and "Promise already resolved." when already resolved.
  template <class U = T>
  void setValue(std::enable_if_t<!std::is_void_v<U>, U>&& value) {
    checkValid();
    const std::shared_ptr<detail::SharedFutureState<T>> keep = state;
    keep->setValue(std::move(value));
  }

  template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
  void setValue() {
    checkValid();
    const std::shared_ptr<detail::SharedFutureState<T>> keep = state;
    keep->setValue();
  }

  // Promise::setException
  //
  // Resolves the state with the exception being handled; call it from a catch
  // block. Called with no exception being handled, it stores an empty
  // std::exception_ptr, and get() then throws std::bad_exception. Errors as setValue.
  void setException() {
    checkValid();
    const std::shared_ptr<detail::SharedFutureState<T>> keep = state;
    std::exception_ptr error = std::current_exception();
    if (!error) {
      error = std::make_exception_ptr(std::bad_exception());
    }
    keep->setException(error);
  }

 private:
  friend struct detail::SharedFutureStateLayoutCheck;

  void checkValid() const {
    if (!valid.load()) {
      throw std::runtime_error("Promise state isn't valid!");
    }
  }

  std::shared_ptr<detail::SharedFutureState<T>> state;
  std::atomic<bool> valid;
};

namespace detail {

// The layout every module reads, field for field. A build whose state or handles
// differ from it fails here rather than corrupting another module's memory.
struct SharedFutureStateLayout {
  std::weak_ptr<void> weakThis;
  std::mutex mutex;
  std::condition_variable condition;
  void* result;
  void* continuation;
  std::int32_t status;
  bool futureReturned;
  bool valueReturned;
};

struct HandleLayout {
  std::shared_ptr<void> state;
  std::atomic<bool> valid;
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
struct SharedFutureStateLayoutCheck {
  // The layout does not depend on T: the cell is behind `result`.
  using State = SharedFutureState<std::shared_ptr<void>>;
  using Expected = SharedFutureStateLayout;
  static_assert(sizeof(State) == sizeof(Expected) && alignof(State) == alignof(Expected));
  static_assert(offsetof(State, mutex) == offsetof(Expected, mutex));
  static_assert(offsetof(State, condition) == offsetof(Expected, condition));
  static_assert(offsetof(State, result) == offsetof(Expected, result));
  static_assert(offsetof(State, continuation) == offsetof(Expected, continuation));
  static_assert(offsetof(State, status) == offsetof(Expected, status));
  static_assert(offsetof(State, futureReturned) == offsetof(Expected, futureReturned));
  static_assert(offsetof(State, valueReturned) == offsetof(Expected, valueReturned));
  static_assert(sizeof(std::unique_ptr<ContinuationBase<std::shared_ptr<void>>>) == sizeof(void*));

  static_assert(sizeof(Future<std::shared_ptr<void>>) == sizeof(HandleLayout));
  static_assert(offsetof(Future<std::shared_ptr<void>>, valid) == offsetof(HandleLayout, valid));
  static_assert(sizeof(Promise<std::shared_ptr<void>>) == sizeof(HandleLayout));
  static_assert(offsetof(Promise<std::shared_ptr<void>>, valid) == offsetof(HandleLayout, valid));
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace detail
}  // namespace foundation::spf
