// foundation::spf::detail::SharedFutureState<T>: the state one spf Promise<T>
// shares with its Future<T>, across modules. Part of <foundation/spf/Future.hpp>;
// include that.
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
//   The checks in Layout.hpp fail the build if the layout drifts.
// - Every access to a field happens with `mutex` held; waiting and waking go
//   through `condition`. Every module must use the same implementation of
//   std::mutex, std::condition_variable, std::shared_ptr and std::exception_ptr.
// - The producer moves status from Pending to Fulfilled or Failed, storing
//   `result` in the same step. valueReturned and continuation belong to the
//   consumer. A resolution that finds a continuation takes it out, clears both
//   flags and runs it with no lock held; nothing sets futureReturned again.
// - `result` is null while the state is Pending or Cancelled, and points at the
//   state's cell once Fulfilled (a T; nothing for void) or Failed (a
//   std::exception_ptr), set in the resolving step; it is read only as `status`
//   directs. A state of this edition may keep its cells inside its own
//   allocation (StateWithFailureCell, StateWithOwnCells); only code that holds
//   it as that type points `result` there, never a guess made from `result`.
//   Only the state's destructor frees or destroys a cell (the hooks below say
//   why every edition's steps are sound on such states).
//
// Threads. A continuation runs on the thread that resolves the state, inside the
// resolving call, or on the thread that calls then() when the state is already
// resolved (nested more than kNestingBound runs deep on that thread, later on the
// same thread: NestedRuns in Continuation.hpp). It runs with no lock held and may call get() on the future it is given.
// Waiters are woken once, after the resolution and after any continuation it ran
// has returned; then() on a pending state wakes nobody. What the resolving thread
// did before the resolution is visible to the consumer once get() or a timed wait
// that reports the state resolved returns, or the continuation runs.
//
// Timed waits. waitFor() and waitUntil() report the state resolved exactly when
// its status is no longer Pending, as isReady() does, whichever module resolved
// it and however it was born. They do not tell whether a continuation that the
// resolution ran has returned: the fields cannot show it. While one runs the state
// looks as it does for good once a module that follows the original steps has run
// one (futureReturned clear for ever), and as a state born resolved without its
// future being handed out. So:
// - a wait that begins while a continuation runs, or that wakes up for any other
//   reason then, reports the state resolved; a continuation may wait on its own
//   future this way and gets true at once;
// - a waiter asleep in a wait when the state is resolved is woken by the
//   resolution's wake-up, which every module sends after the continuation has
//   returned; but its answer promises nothing about the continuation.
// A consumer that must know that a continuation has finished learns it from the
// continuation itself (from the future then() returned).
//
// Lifetime. A state runs the code of the module that created it when its last
// reference goes (the std::shared_ptr control block belongs to that module), so a
// module must not be unloaded while a future or promise it created is alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <foundation/spf/Continuation.hpp>
#include <foundation/spf/FutureFwd.hpp>

#pragma GCC visibility push(hidden)  // every module keeps its own copy: see Future.hpp

namespace foundation::spf {
namespace detail {

// The tag of the constructor of a state born resolved (makeReadyFuture).
struct BornFulfilled {};

// The allocator of every state: std::allocator's steps, under a name of this
// edition of these headers. Measured with g++ 12 and clang 14, with and
// without -fvisibility=hidden, in a module that makes states (a Promise,
// then(), makeReadyFuture): g++ exports the constructors of std::__shared_count
// that std::allocate_shared instantiates for each kind of state (a member
// template of a std class keeps std's default visibility whatever its
// arguments' visibility), clang exports none of them; clang exports
// std::__enable_shared_from_this_base for each SharedFutureState<T>, which is
// std's code alone. So the dynamic linker may bind one module's call of such a
// helper to another module's copy. Named by this allocator, the helpers it may
// so share are those of this edition: the same code. Give the inline namespace
// a new name whenever the code of these headers changes (here, in FutureFwd.hpp
// and in Promise.hpp), and record the new fingerprint beside it
// (exported_future/editions.txt, checked by the test exported_future_edition).
inline namespace edition5 {
template <class U>
struct StateAllocator {
  using value_type = U;
  StateAllocator() noexcept = default;
  template <class V>
  explicit StateAllocator(const StateAllocator<V>& /*other*/) noexcept {}
  U* allocate(std::size_t count) { return std::allocator<U>().allocate(count); }
  void deallocate(U* block, std::size_t count) noexcept { std::allocator<U>().deallocate(block, count); }
  template <class V>
  bool operator==(const StateAllocator<V>& /*other*/) const noexcept {
    return true;
  }
  template <class V>
  bool operator!=(const StateAllocator<V>& /*other*/) const noexcept {
    return false;
  }
};
template <class T>
class StateWithFailureCell;
template <class T>
class StateWithOwnCells;
}  // namespace edition5

// A new, pending state, in one allocation with its reference counts (as
// std::make_shared makes it, with StateAllocator).
template <class T>
std::shared_ptr<SharedFutureState<T>> makeState();

// As makeState, the state holding the cell for its error itself, in the same
// allocation (StateWithFailureCell, below). Returned as the derived type: only
// code that holds it as such fails it into that cell.
template <class T>
std::shared_ptr<StateWithFailureCell<T>> makeStateWithFailureCell();

// As makeState, the state holding the cells for its error and for its value
// itself, in the same allocation (StateWithOwnCells, below). Returned as the
// derived type: only code that holds it as such stores a value in place.
template <class T>
std::shared_ptr<StateWithOwnCells<T>> makeStateWithOwnCells();

// The state shared by one Promise<T> and its Future<T>. Its operations are those
// of the handles; see them for the contracts and the error texts.
template <class T>
class SharedFutureState : public std::enable_shared_from_this<SharedFutureState<T>> {
 public:
  SharedFutureState() = default;

  SharedFutureState(const SharedFutureState&) = delete;
  SharedFutureState& operator=(const SharedFutureState&) = delete;

  // Takes the cell out under `mutex`, then frees it as `status` directs, unlocked
  // (the value's destructor may run foreign code); a continuation still attached
  // is deleted without being run.
  ~SharedFutureState() {
    void* cell = nullptr;
    std::int32_t outcome = Pending;
    {
      std::lock_guard<std::mutex> lock(mutex);
      cell = std::exchange(result, nullptr);
      outcome = status;
    }
    freeCell(cell, outcome);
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

  // Stores a copy of `error` in a new cell. Whatever `result` held while the
  // state was Pending (a module of another edition may have left a pointer to
  // a cell inside its state there) is replaced, never read nor freed: the
  // state's own destructor knows its cells.
  void setException(const std::exception_ptr& error) {
    std::unique_lock<std::mutex> lock(mutex);
    if (resolvable(lock)) {
      result = new std::exception_ptr(error);
      status = Failed;
      notifyResolved(lock);
    }
  }

  // As setException, with the error in a cell its producer allocated in advance,
  // which the state takes over: it allocates nothing, so a producer can fail the
  // state when memory has run out. A cell it does not keep is freed with
  // `cell`, unlocked.
  void setException(std::unique_ptr<std::exception_ptr> cell) {
    std::unique_lock<std::mutex> lock(mutex);
    if (resolvable(lock)) {
      result = cell.release();
      status = Failed;
      notifyResolved(lock);
    }
  }

  // Fails a pending state with "Promise destroyed before it provided a value."
  // (newBrokenPromiseError(), in a new cell); in every status, runs a
  // continuation of a resolved state and wakes waiters.
  void abandon() {
    std::unique_lock<std::mutex> lock(mutex);
    if (status == Pending) {
      result = new std::exception_ptr(newBrokenPromiseError());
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
    // Loops, not the predicate overloads: g++ exports std::condition_variable's
    // member templates instantiated with a lambda of ours (measured with g++ 12),
    // and another module's copy could then serve this module's call.
    while (status == Pending) {
      condition.wait(lock);
    }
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

  // Whether the state is no longer Pending. Takes nothing, attaches nothing.
  bool isResolved() {
    std::lock_guard<std::mutex> lock(mutex);
    return status != Pending;
  }

  // Waits on `condition` until the state is no longer Pending or `Clock` has
  // reached `deadline`; returns whether it is resolved. Takes nothing, attaches
  // nothing. The time left is reckoned in a floating-point count of
  // nanoseconds, which holds every clock's and duration's range, and saturated:
  // a deadline far beyond the clock's range (time_point<Clock, hours>::max())
  // waits until resolved, one in the past only checks, and none overflows. A
  // system_clock deadline is waited for on the system clock itself, which the
  // condition variable follows natively, so a step of the clock or a suspend
  // counts at once; for any other clock each sleep is on the steady clock, and
  // a clock other than the steady one is read again after every wake-up, so
  // that its adjustments count as std::condition_variable::wait_until counts
  // them.
  template <class Clock, class Duration>
  bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    if constexpr (std::is_same_v<Clock, std::chrono::system_clock>) {
      const std::chrono::system_clock::time_point until = saturatedSystemDeadline(deadline);
      while (status == Pending) {  // a loop, as in get()
        if (condition.wait_until(lock, until) == std::cv_status::timeout) {
          return status != Pending;
        }
      }
      return true;
    }
    while (status == Pending) {  // a loop, as in get()
      const WideDuration left =
          WideDuration(deadline.time_since_epoch()) - WideDuration(Clock::now().time_since_epoch());
      if (!(left > WideDuration::zero())) {
        return false;
      }
      condition.wait_until(lock, steadyDeadlineAfter(left));
    }
    return true;
  }

  // As waitUntil(now + timeout) on the steady clock, saturating as it does (so
  // nanoseconds::max() or hours::max() wait until resolved); a timeout of zero
  // or less only checks.
  template <class Rep, class Period>
  bool waitFor(const std::chrono::duration<Rep, Period>& timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (!(timeout > timeout.zero())) {
      return waitUntil(now);
    }
    return waitUntil(steadyDeadlineAfter(WideDuration(timeout), now));
  }

  template <class F>
  Future<std::invoke_result_t<std::decay_t<F>&, Future<T>&>> then(F&& callable) {
    using R = std::invoke_result_t<std::decay_t<F>&, Future<T>&>;
    brokenPromiseError();  // exists before the continuation can run: see Continuation::run
    std::unique_ptr<Continuation<T, std::decay_t<F>, R>> next;  // goes after the lock on failure
    std::unique_lock<std::mutex> lock(mutex);
    if (valueReturned || continuation) {
      throw std::runtime_error("Future already has returned it's value or has an associated continuation.");
    }
    // First, so that running out of memory leaves the callable untouched. The
    // result state holds the cells for the continuation's outcome itself.
    auto resultState = makeStateWithOwnCells<R>();
    next = std::make_unique<Continuation<T, std::decay_t<F>, R>>(std::move(resultState), std::forward<F>(callable));
    Future<R> resultFuture = next->getFuture();
    continuation = std::move(next);
    notifyResolved(lock);
    return resultFuture;
  }

 protected:
  // The hooks of a derived state that holds cells of its own: the cell for its
  // error (StateWithFailureCell, StateWithOwnCells) and the cell for its value
  // (StateWithOwnCells). Each cell is storage of the derived object, which
  // outlives every use of the state, and only the derived destructor releases
  // it (letGoOfOwnValue, letGoOfOwnCell).
  //
  // `result` points at an own cell only once the state is Fulfilled or Failed
  // into it, by this edition's code that holds the state as the derived type
  // (bornFulfilledInto, setValueInto, setExceptionInto, abandonInto); while
  // Pending or Cancelled it is null, as in every state. Sound for every module,
  // whatever edition of these headers it was built from (the original one
  // included), because of who reads, who writes and who frees `result`:
  // - readers of every edition look at `result` only as `status` directs:
  //   Pending and Cancelled point at nothing; Failed, at an exception_ptr they
  //   copy or rethrow; Fulfilled, at a T that get() moves out of. A value moved
  //   out of the own cell stays there, moved from, until the state goes (the
  //   state no longer keeps what it owned alive). isReady, the timed waits,
  //   getFuture, cancel and then() on a resolved state read the flags and
  //   `status` only; a continuation reads `result` through get();
  // - a resolution of any edition writes `result` only while Pending, and a
  //   cancellation writes only `status`. One that goes through the base (a
  //   plain promise's setValue, setException or abandon, of this edition or
  //   another) stores a new cell, which is freed as any other; the own cells
  //   then stay unused. Once resolved, nobody writes `result` again;
  // - nothing frees a cell but the state's destructor, and the destructor that
  //   runs is the derived one, whichever module drops the last reference (the
  //   original module's too): the std::shared_ptr control block that
  //   makeStateWithFailureCell, makeStateWithOwnCells or makeReadyFuture made
  //   (with StateAllocator, in the making module's code) destroys the object it
  //   allocated. It destroys the value in its own cell and forgets both own
  //   cells before this class's destructor frees `result`, which is then a
  //   separately allocated cell or nothing.

  // Makes the state born Fulfilled with its value already in `cell`, the derived
  // object's own, and its one future counted as handed out: what a promise's
  // getFuture and setValue would leave. Called by the derived constructor once
  // the value is built; no lock, since nobody else can reach the state yet.
  void bornFulfilledInto(void* cell) noexcept {
    result = cell;
    status = Fulfilled;
    futureReturned = true;
  }

  // The moving resolve step, the value moved into `cell`, the derived object's
  // own, instead of a new one: otherwise as setValue. Should the value's move
  // throw, the state stays Pending and the error goes to the caller.
  template <class U = T>
  void setValueInto(void* cell, std::enable_if_t<!std::is_void_v<U>, U>&& value) {
    std::unique_lock<std::mutex> lock(mutex);
    if (resolvable(lock)) {
      result = ::new (cell) U(std::move(value));
      status = Fulfilled;
      notifyResolved(lock);
    }
  }

  // setException, with a copy of `error` in `cell`, the derived object's own
  // (empty until then): allocates nothing.
  void setExceptionInto(std::exception_ptr* cell, const std::exception_ptr& error) {
    std::unique_lock<std::mutex> lock(mutex);
    if (resolvable(lock)) {
      *cell = error;
      result = cell;
      status = Failed;
      notifyResolved(lock);
    }
  }

  // abandon, with the error in `cell`, the derived object's own: the error is
  // newBrokenPromiseError()'s, so failing needs no memory.
  void abandonInto(std::exception_ptr* cell) {
    std::unique_lock<std::mutex> lock(mutex);
    if (status == Pending) {
      *cell = newBrokenPromiseError();
      result = cell;
      status = Failed;
    }
    notifyResolved(lock);
  }

  // Called by the derived destructor, before this class's: whether `result`
  // points at `cell`, the value cell (Fulfilled into it); then it is forgotten
  // and the caller destroys the value. No lock: the last reference is gone, and
  // its release made every other thread's writes visible here.
  bool letGoOfOwnValue(const void* cell) noexcept {
    if (result == cell) {
      result = nullptr;
      return true;
    }
    return false;
  }

  // Called by the derived destructor, before this class's: forgets `cell` if
  // `result` points at it (Failed into it), so that only a separately allocated
  // cell is freed. No lock, as letGoOfOwnValue.
  void letGoOfOwnCell(const std::exception_ptr* cell) noexcept {
    if (result == cell) {
      result = nullptr;
    }
  }

 private:
  friend struct SharedFutureStateLayoutCheck;

  // A span of time in any clock's or duration's range, to the nanosecond.
  using WideDuration = std::chrono::duration<long double, std::nano>;

  // The steady clock's time point `left` after `now`, or its largest one when
  // that lies beyond its range. `left` is positive.
  static std::chrono::steady_clock::time_point steadyDeadlineAfter(
      WideDuration left, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    using Steady = std::chrono::steady_clock;
    if (left >= WideDuration(Steady::time_point::max() - now)) {
      return Steady::time_point::max();
    }
    return now + std::chrono::ceil<Steady::duration>(left);
  }

  // `deadline` as a system_clock time point of the clock's own duration,
  // saturated to its range.
  template <class Duration>
  static std::chrono::system_clock::time_point saturatedSystemDeadline(
      const std::chrono::time_point<std::chrono::system_clock, Duration>& deadline) {
    using System = std::chrono::system_clock;
    const WideDuration since(deadline.time_since_epoch());
    // Not a number counts as past, as it does for the other clocks.
    if (!(since > WideDuration(System::time_point::min().time_since_epoch()))) {
      return System::time_point::min();
    }
    if (!(since < WideDuration(System::time_point::max().time_since_epoch()))) {
      return System::time_point::max();
    }
    return System::time_point(std::chrono::ceil<System::duration>(since));
  }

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

  // The last step of every resolution and of then(). Entered with `lock` owning
  // `mutex`, returns with it released. A continuation of a resolved state is
  // taken out and run without the lock, at once or, nested too deep, put off
  // (NestedRuns in Continuation.hpp). Every waiter is woken last, once the
  // continuation has returned (or thrown) and been deleted, and only when the
  // state is resolved: attaching to a pending state wakes nobody. The caller
  // holds a shared reference to the state up to the wake-up, or until the run is
  // put off (the queued run holds one of its own).
  void notifyResolved(std::unique_lock<std::mutex>& lock) {
    if (continuation && (status == Fulfilled || status == Failed)) {
      std::unique_ptr<ContinuationBase<T>> next = std::move(continuation);
      futureReturned = false;
      valueReturned = false;
      lock.unlock();
      NestedRuns& runs = NestedRuns::ofThisThread();
      if (runs.depth == 0) {
        const Nesting outermost(runs);
        try {
          runContinuation(std::move(next));
        } catch (...) {
          runs.drain();
          throw;
        }
        runs.drain();
      } else if (runs.depth < kNestingBound || !putOff(runs, next)) {
        const Nesting nested(runs);
        runContinuation(std::move(next));
      }
      return;
    }
    const bool resolved = status != Pending;
    lock.unlock();
    if (resolved) {
      condition.notify_all();
    }
  }

  // Runs `next` with a future of this state, deletes it, then wakes the waiters,
  // however run() ends.
  void runContinuation(std::unique_ptr<ContinuationBase<T>>&& next) {
    struct WakeWaiters {
      std::condition_variable& condition;
      ~WakeWaiters() { condition.notify_all(); }
    } const wake{condition};
    const std::unique_ptr<ContinuationBase<T>> running = std::move(next);
    Future<T> future(this->shared_from_this());
    running->run(future);
  }

  // A run of this state's continuation, put off.
  class PutOff final : public PutOffRun {
   public:
    PutOff(std::shared_ptr<SharedFutureState> owner, std::unique_ptr<ContinuationBase<T>>&& taken) noexcept
        : state(std::move(owner)), continuation(std::move(taken)) {}
    void runAndDelete() override {
      const std::unique_ptr<PutOff> self(this);  // the state's reference goes after the wake-up
      state->runContinuation(std::move(continuation));
    }

   private:
    std::shared_ptr<SharedFutureState> state;
    std::unique_ptr<ContinuationBase<T>> continuation;
  };

  // Queues the run of `next` on this thread; false, leaving `next` as it was,
  // when there is no memory for it.
  bool putOff(NestedRuns& runs, std::unique_ptr<ContinuationBase<T>>& next) {
    PutOff* const run = new (std::nothrow) PutOff(this->shared_from_this(), std::move(next));
    if (run == nullptr) {
      return false;
    }
    runs.putOff(run);
    return true;
  }

  static void freeCell(void* cell, std::int32_t outcome) noexcept {
    if (outcome == Fulfilled) {
      if constexpr (!std::is_void_v<T>) {
        delete static_cast<T*>(cell);
      }
    } else if (outcome == Failed) {
      delete static_cast<std::exception_ptr*>(cell);
    }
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

template <class T>
std::shared_ptr<SharedFutureState<T>> makeState() {
  return std::allocate_shared<SharedFutureState<T>>(StateAllocator<SharedFutureState<T>>());
}

inline namespace edition5 {
// A state with the cell for its error inside it: failing it through
// setExceptionInOwnCell or abandonInOwnCell needs no memory, and the state
// leaves nothing behind when it goes. To every module it is a
// SharedFutureState<T>, with the same layout and protocol; only code that holds
// it as this type fails it into its cell (PromiseWithFailureCell), and only its
// destructor (run by the control block makeStateWithFailureCell makes) knows
// the cell.
template <class T>
class StateWithFailureCell final : public SharedFutureState<T> {
 public:
  StateWithFailureCell() noexcept = default;
  StateWithFailureCell(const StateWithFailureCell&) = delete;
  StateWithFailureCell& operator=(const StateWithFailureCell&) = delete;
  ~StateWithFailureCell() { this->letGoOfOwnCell(&failure); }

  // The base's setException and abandon, the error stored in the own cell.
  void setExceptionInOwnCell(const std::exception_ptr& error) { this->setExceptionInto(&failure, error); }
  void abandonInOwnCell() { this->abandonInto(&failure); }

 private:
  std::exception_ptr failure;  // the error, once Failed into it; written under the base's `mutex`
};

// Storage for a value of type T, constructed and destroyed by its owner.
template <class T>
struct OwnValueCell {
  void* address() noexcept { return bytes; }
  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(bytes)); }
  alignas(T) unsigned char bytes[sizeof(T)];
};
template <>
struct OwnValueCell<void> {};

// A state with the cells for its error and its value inside it, in its one
// allocation: failing it through setExceptionInOwnCell or abandonInOwnCell
// needs no memory, fulfilling it through setValueInOwnCell (or being born
// Fulfilled) needs none either, and it leaves nothing behind when it goes. To
// every module it is a SharedFutureState<T>, with the same layout and protocol
// (the hooks' comment says why that is sound); only code that holds it as this
// type stores an outcome in place (PromiseWithOwnCells, then()'s continuation,
// the born-Fulfilled constructor), and only its destructor (run by the control
// block of makeStateWithOwnCells or makeReadyFuture) releases the cells. An
// outcome stored through the base's steps goes to a cell of its own, freed as
// any other.
//
// The two cells are separate members rather than one union: for
// std::shared_ptr values a union would make the block 8 bytes smaller but not
// the allocator's chunk (176 bytes either way with glibc), and separate cells
// keep the error cell valid while the value is moved in.
template <class T>
class StateWithOwnCells final : public SharedFutureState<T> {
 public:
  // A pending state.
  StateWithOwnCells() noexcept = default;

  // A state born Fulfilled with `value` moved into its own cell, its one future
  // counted as handed out (makeReadyFuture). Should the move throw, nothing was
  // stored: the state is destroyed Pending.
  template <class U = T>
  StateWithOwnCells(BornFulfilled /*tag*/, std::enable_if_t<!std::is_void_v<U>, U>&& value) {
    ::new (own.address()) U(std::move(value));
    this->bornFulfilledInto(own.address());
  }

  StateWithOwnCells(const StateWithOwnCells&) = delete;
  StateWithOwnCells& operator=(const StateWithOwnCells&) = delete;

  // Destroys the value in the own cell if the state was Fulfilled into it
  // (moved from, if a consumer took it), unlocked since its destructor may run
  // foreign code; then forgets the error cell.
  ~StateWithOwnCells() {
    if constexpr (!std::is_void_v<T>) {
      if (this->letGoOfOwnValue(own.address())) {
        own.value().~T();
      }
    }
    this->letGoOfOwnCell(&failure);
  }

  // The base's setValue, with `value` moved into the own cell: allocates nothing.
  template <class U = T>
  void setValueInOwnCell(std::enable_if_t<!std::is_void_v<U>, U>&& value) {
    this->setValueInto(own.address(), std::move(value));
  }

  // The base's setException and abandon, the error stored in the own cell.
  void setExceptionInOwnCell(const std::exception_ptr& error) { this->setExceptionInto(&failure, error); }
  void abandonInOwnCell() { this->abandonInto(&failure); }

 private:
  std::exception_ptr failure;  // the error, once Failed into it; written under the base's `mutex`
  OwnValueCell<T> own;         // the value, once Fulfilled into it; written under the base's `mutex`
};
}  // namespace edition5

template <class T>
std::shared_ptr<StateWithFailureCell<T>> makeStateWithFailureCell() {
  return std::allocate_shared<StateWithFailureCell<T>>(StateAllocator<StateWithFailureCell<T>>());
}

template <class T>
std::shared_ptr<StateWithOwnCells<T>> makeStateWithOwnCells() {
  return std::allocate_shared<StateWithOwnCells<T>>(StateAllocator<StateWithOwnCells<T>>());
}

}  // namespace detail
}  // namespace foundation::spf

#pragma GCC visibility pop

// The handles the state hands out.
#include <foundation/spf/Future.hpp>
