// connector::us_common::MicroServiceFactoryWrapperImpl<T> (the tracker) and its
// owning handle MicroServiceFactoryWrapper<T>.
//
// The tracker keeps the current service object of interface T and hands out
// futures of it. A request made while a service is known gets a resolved future;
// otherwise it waits, in request order, until a service is supplied directly
// (setService) or by the framework through the watcher. The first request that
// has to wait starts the watcher.
//
// Framework runs. Watching follows one run of one framework, from a start to that
// framework's stop. Each start is a run of its own, numbered; the watcher's
// reports carry the number, and only the reports of the current run count. When
// the watched framework begins to stop (on its shutdown thread) the run ends:
//   - a service that came from that run stops being current (the framework's
//     registry is cleared without events, and the provider may then unregister
//     and unload without the tracker hearing of it); a service installed with
//     setService stays current;
//   - the requests waiting then fail, as for the removal of a service;
//   - later reports of that run are ignored;
//   - the next request that has to wait starts watching again, asking for the
//     process's framework anew: the restarted one, or another installed since.
// Only the first start of the tracker's life lets its errors reach the requester.
// A later start that finds no running framework (none installed, or one that is
// stopping or stopped) or fails otherwise leaves watching off, silently; the
// request waits, and the next request that has to wait tries again.
//
// Threads. Every operation may be called from any thread, in any order. Waiting
// requests are resolved (or, for an empty service, failed) on the thread that
// supplies the service, inside that call, oldest first; the continuations
// attached to them run there too. The end of a run happens on the stopping
// framework's shutdown thread: the requests it fails run their continuations
// there, and the dropped service's destructor may run there.
//
// Lock order: `mutex` is taken first; under it the tracker may take a shared
// future state's mutex (the future of a new promise). It is never held while
// starting the watcher, while resolving or dropping waiting promises (and so while
// continuations run), while releasing a previous service, or while the watcher
// stops; callbacks, continuations and a service's destructor may therefore call
// the tracker again.
//
// The ready path (withService) takes no lock. The current service is published
// through `published`, a holder that owns one reference to it; a request marks the
// holder it uses in a hazard slot of its thread's own, and checks that it is still
// the published one. A replaced holder is released by setService unless a request
// still uses it; then the last such request releases it, as it finishes. So a
// request uses the service that was current when it started, a request that starts
// after setService returned uses the new one, and a replaced service is released
// no later than the last request that took it has finished with it. A request
// touches only its own slot's cache line and reads `published`: requests on
// different threads share no written cache line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <connector/detail/Promise.hpp>
#include <connector/us_common/FrameworkAccess.hpp>
#include <connector/us_common/ServiceReferenceWatcher.hpp>

namespace connector::us_common {

// `Probe` is its watcher's (see NoWatcherProbe): tests force interleavings with it.
template <class T, class Probe = NoWatcherProbe>
class MicroServiceFactoryWrapperImpl : public std::enable_shared_from_this<MicroServiceFactoryWrapperImpl<T, Probe>> {
 public:
  using ServiceFuture = connector::detail::Future<std::shared_ptr<T>>;
  using ServicePromise = connector::detail::Promise<std::shared_ptr<T>>;

  MicroServiceFactoryWrapperImpl() = default;
  MicroServiceFactoryWrapperImpl(const MicroServiceFactoryWrapperImpl&) = delete;
  MicroServiceFactoryWrapperImpl& operator=(const MicroServiceFactoryWrapperImpl&) = delete;

  // Fails the requests still waiting, oldest first, on the destroying thread
  // (with "Promise destroyed before it provided a value."), those of a
  // resolution left behind included (see abandonWaiting); the members then
  // release the service and stop the watcher, whose removal reports find the
  // tracker gone and do nothing.
  ~MicroServiceFactoryWrapperImpl() {
    abandonWaiting();
    // No request runs any more (each holds the tracker): the holder is ours alone.
    if (Holder* const current = published.exchange(nullptr)) {
      release(current);
    }
  }

  // MicroServiceFactoryWrapperImpl::getServiceFuture
  //
  // A valid future of the service: resolved at once when one is known; otherwise
  // the request is queued, and a queued request that finds watching off starts the
  // watcher on this thread. If the framework already holds services of T, that
  // start reports them here and the returned future is already resolved.
  // The first start of the tracker's life throws its errors (std::runtime_error
  // "Invalid CppMicroServices framework" among them), returning no future; the
  // queued request stays queued. Later starts throw nothing (see the top of this
  // file).
  ServiceFuture getServiceFuture() {
    std::unique_lock<std::mutex> lock(mutex);
    if (Holder* const current = published.load(std::memory_order_relaxed)) {
      // Chosen under the lock; the ready future is built after it is released.
      std::shared_ptr<T> chosen = current->service;
      lock.unlock();
      return connector::detail::makeReadyFuture(chosen);
    }
    ServicePromise promise;
    ServiceFuture future = promise.getFuture();
    pendingPromises.push_back(std::move(promise));
    if (watch != Watch::Starting && watch != Watch::Watching) {
      const bool first = watch == Watch::Never;
      watch = Watch::Starting;
      const Run run = ++currentRun;
      lock.unlock();
      startRun(run, first);
    }
    return future;
  }

  // MicroServiceFactoryWrapperImpl::setService
  //
  // Makes `newService` the current service (an empty pointer clears it) and
  // detaches the waiting requests. A non-empty service resolves them, oldest
  // first; an empty one fails them with "Promise destroyed before it provided a
  // value.". Either happens on this thread before the call returns, and the
  // previous service's reference is released last, here.
  // An error of a resolution propagates; the requests not yet resolved then fail,
  // and `newService` stays current.
  // Throws std::bad_alloc, before anything has changed, when `newService` is not
  // empty, every pooled holder is still in use by requests, and there is no
  // memory for another (see holderFor). Clearing needs no memory.
  //
  // `newService` is copied before anything else happens: it may refer to an
  // object that the continuations run here change (a provider passing its own
  // member and withdrawing from inside createRegistry), and every detached request
  // is resolved with the service this call was given.
  void setService(const std::shared_ptr<T>& newService) { supply(newService, kInstalled); }

  // MicroServiceFactoryWrapperImpl::withService
  //
  // The ready path of a request: when a service is known, calls use(service) on
  // this thread with the service that is current now, and returns true; the
  // service stays alive until use returns. Returns false, calling nothing, when no
  // service is known. Takes no lock on the common path (see the top of this file).
  // What use throws propagates.
  template <class F>
  bool withService(F&& use) {
    Holder* const seen = published.load();
    if (!seen) {
      return false;
    }
    Slot& slot = slots[slotIndex()];
    std::uintptr_t expected = 0;
    if (slot.held.compare_exchange_strong(expected, address(seen))) {
      const SlotRelease release{slot, seen};
      // The slot is marked before this load, setService publishes before it scans
      // (both sequentially consistent): either the scan sees the mark, or this
      // load sees the replacement.
      if (published.load() == seen) {
        use(*seen->service);
        return true;
      }
    }
    // The slot is in use (a request inside this request, or another thread on the
    // same slot), or the service was replaced meanwhile: take the current one
    // under the lock.
    const std::shared_ptr<T> current = getService();
    if (!current) {
      return false;
    }
    use(*current);
    return true;
  }

  // MicroServiceFactoryWrapperImpl::getService
  //
  // The current service, or an empty pointer. Neither waits nor starts anything.
  std::shared_ptr<T> getService() {
    std::lock_guard<std::mutex> lock(mutex);
    // Under the lock the published holder cannot be replaced, so it is alive.
    Holder* const current = published.load(std::memory_order_relaxed);
    return current ? current->service : nullptr;
  }

  // MicroServiceFactoryWrapperImpl::stop
  //
  // Stops the watcher. If it listens, every service of T still registered is
  // reported as removed, and each report clears the current service and fails the
  // waiting requests. If the watched framework's stop is being handled on its
  // shutdown thread, waits for that to finish. The tracker still counts itself
  // as watching what it watched: a stop during a run leaves later requests
  // waiting with nothing started for them; only when no run was on (none yet, or
  // the last one ended) does the next request that has to wait start one.
  void stop() noexcept { watcher.stop(); }

  // MicroServiceFactoryWrapperImpl::abandonWaiting
  //
  // Fails, on this thread, oldest first, every request still waiting: first those
  // that a resolution has detached and not yet reached (abandonResolutions), then
  // the queued ones. For the teardown only.
  void abandonWaiting() noexcept {
    abandonResolutions();
    std::vector<ServicePromise> queued;
    {
      std::lock_guard<std::mutex> lock(mutex);
      queued.swap(pendingPromises);
    }
    dropInOrder(queued);
  }

  // MicroServiceFactoryWrapperImpl::abandonResolutions
  //
  // Fails, on this thread, oldest first, the requests that a resolution of this
  // thread has detached and not yet reached. A resolution is left behind so when
  // a continuation it runs ends the process with exit(): the teardown runs on top
  // of it, on the same thread, and calls this (through the handle, or the
  // tracker's destruction); that resolution then stops at the request whose
  // continuation exited. Those requests are older than any queued now. A
  // resolution of another thread (a framework stop being handled on its
  // shutdown thread while the library is unloaded) is left to that thread: the
  // teardown's stop waits for it. For the teardown only.
  void abandonResolutions() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
      Resolution* oldest = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (Resolution* batch = resolutions; batch != nullptr; batch = batch->next) {
          if (batch->thread == self && batch->current + 1 < batch->end) {
            oldest = batch;  // listed newest first
          }
        }
      }
      if (!oldest) {
        break;
      }
      const std::size_t from = oldest->current + 1;
      const std::size_t to = oldest->end;
      oldest->end = from;  // the resolution, were it to go on, stops here
      for (std::size_t i = from; i < to; ++i) {
        const ServicePromise dying(std::move(oldest->promises[i]));
      }
    }
  }

 private:
  using Run = std::uint64_t;                            // 0: no run (a service installed with setService)
  static constexpr Run kInstalled = 0;                  // the origin of a service from setService
  enum class Watch { Never, Starting, Watching, Off };  // see `watch`

  // The object callbacks handed to the watcher. They hold the tracker weakly: a
  // report that arrives after (or while) the tracker is destroyed does nothing.
  // Each carries the run it was made for.
  // A registration whose supply throws std::bad_alloc (see setService) leaves the
  // tracker as it was; reported by the framework's service listener, the error
  // goes to the framework, which catches it: that registration is then not seen,
  // and the waiting requests wait for the next service (as when the framework's
  // own delivery runs out of memory). Reported by a start's scan, it fails that
  // start as any of its errors does (see the top of this file).
  struct ServiceAdded {
    std::weak_ptr<MicroServiceFactoryWrapperImpl> tracker;
    Run run;
    void operator()(const std::shared_ptr<T>& added) const {
      if (const auto strong = tracker.lock()) {
        strong->supply(added, run);
      }
    }
  };
  struct ServiceRemoved {
    std::weak_ptr<MicroServiceFactoryWrapperImpl> tracker;
    Run run;
    // Any removal clears the current service, whichever service it was.
    void operator()(const std::shared_ptr<T>&) const {
      if (const auto strong = tracker.lock()) {
        strong->supply(nullptr, run);
      }
    }
  };
  struct RunEnded {
    std::weak_ptr<MicroServiceFactoryWrapperImpl> tracker;
    Run run;
    void operator()() const {
      if (const auto strong = tracker.lock()) {
        strong->endRun(run);
      }
    }
  };

  // Starts watching for `run`, on the requesting thread, without `mutex`.
  void startRun(Run run, bool first) {
    bool listening = false;
    try {
      listening = startWatching<T>(watcher, ServiceAdded{this->weak_from_this(), run},
                                   ServiceRemoved{this->weak_from_this(), run}, RunEnded{this->weak_from_this(), run});
    } catch (...) {
      startDone(run, false);
      if (first) {
        throw;
      }
      return;  // the request waits; the next one that has to wait tries again
    }
    startDone(run, listening);
  }

  void startDone(Run run, bool listening) {
    std::lock_guard<std::mutex> lock(mutex);
    if (run == currentRun && watch == Watch::Starting) {
      watch = listening ? Watch::Watching : Watch::Off;
    }
  }

  // Whether a report of `run` counts; under `mutex`. Reports of an ended run, or
  // of a run that a later start replaced, do not. A service installed directly
  // always counts.
  bool counts(Run run) const {
    return run == kInstalled || (run == currentRun && (watch == Watch::Starting || watch == Watch::Watching));
  }

  // setService, and the watcher's reports for `origin`: makes `served` current and
  // resolves (or, for an empty one, fails) the waiting requests. Takes `served` by
  // value: see setService.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the copy is the point
  void supply(std::shared_ptr<T> served, Run origin) {
    Retired previous{*this};  // released last: the service's destructor may call back
    std::vector<ServicePromise> detached;
    // A holder from the heap, for when every pooled one is in use: made without
    // `mutex` and before anything changes, so that running out of memory throws
    // std::bad_alloc here with the tracker as it was. Freed, empty, if unused.
    std::unique_ptr<Holder> spare;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // A pooled holder becomes taken only under `mutex`: one seen free here stays
      // free until holderFor takes it. (It may become free meanwhile; then the
      // spare goes unused.)
      while (served && !spare && !poolHasFree()) {
        lock.unlock();
        spare = std::make_unique<Holder>();
        lock.lock();
      }
      if (!counts(origin)) {
        return;
      }
      Holder* const next = served ? holderFor(served, spare) : nullptr;
      previous.holder = published.exchange(next);
      serviceRun = served ? origin : kInstalled;
      detached.swap(pendingPromises);
    }
    settle(detached, served);
    keepCapacity(detached);
  }

  // The watched framework of `run` began to stop; on its shutdown thread.
  void endRun(Run run) {
    Retired previous{*this};  // released last: the service's destructor may call back
    std::vector<ServicePromise> detached;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (run != currentRun || watch == Watch::Off) {
        return;
      }
      watch = Watch::Off;
      if (published.load(std::memory_order_relaxed) != nullptr && serviceRun == run) {
        previous.holder = published.exchange(nullptr);
        serviceRun = kInstalled;
      }
      detached.swap(pendingPromises);
    }
    settle(detached, nullptr);
    keepCapacity(detached);
  }

  // Detached promises being settled on one thread, listed in `resolutions` until
  // they are: a continuation that ends the process with exit() leaves the rest
  // of its resolution to the teardown (abandonWaiting), which would otherwise
  // never fail them. Lives on the settling thread's stack, which exit() leaves in
  // place. `current` and `end` are touched by that thread alone (abandonWaiting
  // runs on it, from within the resolution, and passes over the resolutions of
  // other threads).
  struct Resolution {
    std::vector<ServicePromise>& promises;
    std::size_t current;           // the promise being settled now
    std::size_t end;               // settled up to here
    Resolution* next;              // the next older resolution being settled; under `mutex`
    const std::thread::id thread;  // the settling thread
  };

  // Resolves the detached promises with `served`, oldest first, or, for an empty
  // one, fails them; then destroys them. Called without `mutex`. An error of a
  // resolution propagates; the caller's vector then fails the rest as it goes.
  void settle(std::vector<ServicePromise>& detached, const std::shared_ptr<T>& served) {
    if (detached.empty()) {
      return;
    }
    Resolution batch{detached, 0, detached.size(), nullptr, std::this_thread::get_id()};
    struct Listed {
      MicroServiceFactoryWrapperImpl& tracker;
      Resolution& batch;
      Listed(MicroServiceFactoryWrapperImpl& tracker, Resolution& batch) : tracker(tracker), batch(batch) {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        batch.next = tracker.resolutions;
        tracker.resolutions = &batch;
      }
      ~Listed() {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        Resolution** link = &tracker.resolutions;
        while (*link != &batch) {
          link = &(*link)->next;
        }
        *link = batch.next;
      }
      Listed(const Listed&) = delete;
      Listed& operator=(const Listed&) = delete;
    };
    {
      const Listed listed(*this, batch);
      for (; batch.current < batch.end; ++batch.current) {
        ServicePromise& promise = detached[batch.current];
        if (served) {
          promise.setValue(served);
        } else {
          const ServicePromise dying(std::move(promise));
        }
      }
    }
    dropInOrder(detached);
  }

  // Destroys the promises oldest first; an unresolved one fails its future and
  // runs its continuation here. Called without `mutex`.
  static void dropInOrder(std::vector<ServicePromise>& promises) noexcept {
    for (ServicePromise& promise : promises) {
      const ServicePromise dying(std::move(promise));
    }
    promises.clear();
  }

  // Hands the emptied queue's storage back when the queue has less, so that a
  // steady flow of waiting requests does not allocate it again each time.
  void keepCapacity(std::vector<ServicePromise>& emptied) noexcept {
    if (emptied.capacity() == 0) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (pendingPromises.empty() && pendingPromises.capacity() < emptied.capacity()) {
      pendingPromises.swap(emptied);
    }
  }

  // The current service as the lock-free ready path reads it. `users` counts who
  // may still release it: the tracker while it is published (then the retiring
  // setService), plus one for each hazard slot that setService found using it.
  // Holders come from `pool` (free ones are reused under `mutex`) or, when every
  // pooled one is still in use by some request, from the heap.
  struct Holder {
    std::shared_ptr<T> service;  // written only while no request can reach the holder
    std::atomic<std::size_t> users{0};
    std::atomic<bool> free{true};  // pooled holders: may be reused
    bool pooled = true;
  };

  // Whether holderFor would find a free pooled holder. Called with `mutex` held.
  bool poolHasFree() const noexcept {
    for (const Holder& holder : pool) {
      if (holder.free.load(std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }

  // A holder for `service`, published by the caller: a free pooled one, or else
  // `spare`, which the caller made when every pooled one was in use. Called with
  // `mutex` held; allocates nothing.
  Holder* holderFor(const std::shared_ptr<T>& service, std::unique_ptr<Holder>& spare) noexcept {
    for (Holder& holder : pool) {
      if (holder.free.load(std::memory_order_acquire)) {
        holder.free.store(false, std::memory_order_relaxed);
        holder.service = service;
        holder.users.store(1, std::memory_order_relaxed);
        return &holder;
      }
    }
    Holder* const made = spare.release();
    made->service = service;
    made->users.store(1, std::memory_order_relaxed);
    made->pooled = false;
    return made;
  }

  // One hazard slot: the address of the holder a request uses, with the low bit
  // set once setService has handed that request the release. Slots are spread
  // over the threads and each sits on a cache line of its own.
  struct alignas(64) Slot {
    std::atomic<std::uintptr_t> held{0};
  };
  static constexpr std::size_t slotCount = 64;
  static constexpr std::uintptr_t handedOver = 1;

  static std::uintptr_t address(Holder* holder) noexcept { return reinterpret_cast<std::uintptr_t>(holder); }

  // This thread's slot, fixed for the thread's life.
  static std::size_t slotIndex() noexcept {
    static std::atomic<std::size_t> nextThread{0};
    thread_local const std::size_t index = nextThread.fetch_add(1, std::memory_order_relaxed) % slotCount;
    return index;
  }

  // Drops one share of a holder; the last one releases the service, on this
  // thread with no lock held (its destructor may call back).
  static void release(Holder* holder) noexcept {
    if (holder->users.fetch_sub(1) != 1) {
      return;
    }
    if (!holder->pooled) {
      delete holder;
      return;
    }
    std::shared_ptr<T> last = std::move(holder->service);
    last.reset();
    holder->free.store(true, std::memory_order_release);
  }

  // Clears a request's slot; if setService handed it the release meanwhile, it
  // takes its share.
  struct SlotRelease {
    Slot& slot;
    Holder* holder;
    ~SlotRelease() {
      if (slot.held.exchange(0) != address(holder)) {
        release(holder);
      }
    }
  };

  // A holder setService has taken out of `published`, retired when it goes (also
  // when a resolution's error leaves setService).
  struct Retired {
    MicroServiceFactoryWrapperImpl& tracker;
    Holder* holder = nullptr;
    ~Retired() { tracker.retire(holder); }
  };

  // Releases a replaced holder: every request that still uses it gets a share of
  // the release, and the last one to finish (this call, or a request) frees it.
  void retire(Holder* old) noexcept {
    if (!old) {
      return;
    }
    for (Slot& slot : slots) {
      std::uintptr_t expected = address(old);
      if (slot.held.load() == expected) {
        old->users.fetch_add(1);
        if (!slot.held.compare_exchange_strong(expected, address(old) | handedOver)) {
          old->users.fetch_sub(1);  // the request finished first; ours keeps it above zero
        }
      }
    }
    release(old);
  }

  // Guards pendingPromises, resolutions, serviceRun, watch, currentRun and the replacing of
  // `published`; see the lock order above.
  std::mutex mutex;
  ServiceReferenceWatcher<T, Probe> watcher;  // guards itself; created with the tracker, never replaced
  // The current service (null when none is known). Replaced only under `mutex`;
  // read without it by withService.
  std::atomic<Holder*> published{nullptr};
  std::array<Slot, slotCount> slots{};  // hazard slots of withService
  std::array<Holder, 4> pool{};         // holders to reuse; see holderFor
  // One promise per waiting request, oldest first; empty whenever a service is published.
  std::vector<ServicePromise> pendingPromises;
  Resolution* resolutions = nullptr;  // the resolutions being settled, newest first; see Resolution
  Run serviceRun = kInstalled;        // the run the published service came from; kInstalled for setService's
  // Never: no start yet (the next one's errors reach the requester). Starting: a
  // request is starting run `currentRun`. Watching: run `currentRun` listens.
  // Off: not watching (the run ended or a start found no running framework); the
  // next request that waits starts a new run. Waiting requests imply not Never.
  Watch watch = Watch::Never;
  Run currentRun = 0;  // the run being started or watched, or the last one
};

// connector::us_common::MicroServiceFactoryWrapper<T>
//
// Owns the tracker; the forwarders below are its operations. Destroying the handle
// stops the tracker, then releases it.
//
// While the handle is being destroyed, the failing requests' continuations and the
// released service's destructor run, and may call the handle again. From the
// moment the handle lets go of the tracker, such calls find no tracker and are
// answered as if no service existed, for good: getServiceFuture returns a future
// that waits and is never resolved nor failed (no promise exists for it, so a
// continuation attached to it never runs and goes with its last handle; a caller
// that asks again whenever its request fails cannot recurse), getService returns
// an empty pointer, and setService drops its argument. tracking() tells the two
// apart.
template <class T>
class MicroServiceFactoryWrapper {
 public:
  using ServiceFuture = typename MicroServiceFactoryWrapperImpl<T>::ServiceFuture;

  MicroServiceFactoryWrapper() : tracker(std::make_shared<MicroServiceFactoryWrapperImpl<T>>()) {}
  MicroServiceFactoryWrapper(const MicroServiceFactoryWrapper&) = delete;
  MicroServiceFactoryWrapper& operator=(const MicroServiceFactoryWrapper&) = delete;

  ~MicroServiceFactoryWrapper() {
    tracker->abandonResolutions();  // older than what stop's removal reports fail
    tracker->stop();
    const std::shared_ptr<MicroServiceFactoryWrapperImpl<T>> last = std::move(tracker);
    // Also when a delivery's strong reference keeps the tracker (exit() inside a
    // continuation that a service event runs): every request still waiting fails.
    last->abandonWaiting();
  }

  ServiceFuture getServiceFuture() {
    if (!tracker) {
      return ServiceFuture(std::make_shared<connector::detail::SharedFutureState<std::shared_ptr<T>>>());
    }
    return tracker->getServiceFuture();
  }
  // False once the handle's teardown has let go of the tracker.
  bool tracking() const noexcept { return tracker != nullptr; }
  void setService(const std::shared_ptr<T>& newService) {
    if (tracker) {
      tracker->setService(newService);
    }
  }
  std::shared_ptr<T> getService() { return tracker ? tracker->getService() : nullptr; }
  template <class F>
  bool withService(F&& use) {
    return tracker && tracker->withService(std::forward<F>(use));
  }
  void stop() noexcept {
    if (tracker) {
      tracker->stop();
    }
  }

 private:
  std::shared_ptr<MicroServiceFactoryWrapperImpl<T>> tracker;
};

}  // namespace connector::us_common
