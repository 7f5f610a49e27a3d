// connector::us_common::MicroServiceFactoryWrapperImpl<T> (the tracker, also
// named FactoryTracker<T>); its owning handle, MicroServiceFactoryWrapper<T>, is
// in MicroServiceFactoryWrapper.hpp.
//
// The tracker keeps the current service object of interface T and answers
// requests for it: at once when one is current (getServiceFuture's ready future,
// await's immediate serve, or withService's lock-free ready path through
// `published`); otherwise the request waits, in request order (in `waiting`, see
// WaitingRequests.hpp), until a service is supplied directly (setService) or by
// the framework through the watcher. The first request that has to wait starts
// the watcher. It is a run state machine (`watch`, `currentRun`, `stopped`,
// `hidden`) and a choice among the run's registered services (`candidates`,
// resolveBest, install, passOver) around those two; docs/ARCHITECTURE.md ("The
// tracker's states", "A framework stop") draws the states and the stop's rules.
//
// Choosing among registered services: the current service is the best of the
// run's registered ones (highest service.ranking, then lowest service.id) that
// yields an object.
//   - Only that one is resolved (GetService, on the thread that needs it, with no
//     lock held), and only once something needs a service: a request that has to
//     wait, getService, or a service event while requests wait. A lazily
//     activated provider stays inactive while nobody waits.
//   - A service event is a registration, a withdrawal, or a ranking change (a
//     SERVICE_MODIFIED that moves a service in the order). One that leaves the
//     best one current changes nothing; one that makes another the best drops the
//     current one, and the new best is resolved when something needs it.
//   - A withdrawal leaves the requests waiting while registered services remain;
//     only one that leaves none fails them. Removals never resolve anything.
//   - A service that yielded nothing (or whose GetService threw) is passed over
//     until the next request that has to wait, or the next service event.
//   - A service installed or cleared with setService holds until the next service
//     event of the run; then the best registered service is chosen again.
//   - A stuck activation holds up only the requests that wait for that service
//     while it is the best (see resolveBest).
//
// Threads. Every operation may be called from any thread, in any order. Waiting
// requests are answered on the thread that supplies the service, inside that
// call, oldest first, and their continuations run there: the thread of
// setService, of the request or service event that resolved a registered
// service, or of getService; a framework's stop fails them on its shutdown
// thread, where the dropped service's destructor may run too.
//
// Lock order: `mutex` is the outermost of the library's locks. Under it the
// tracker takes only a new internal promise's state mutex (getServiceFuture) and
// calls, of the framework, only a reference's comparisons, hashes and copies. It
// is never held while starting or stopping the watcher, resolving a reference
// (GetService runs the provider's activation), answering waiting requests (and so
// while continuations run), or releasing a service, a replaced holder or a
// reference the set gave up: callbacks, continuations and a service's destructor
// may call the tracker again.
//
// The ready path takes no lock: see PublishedService.hpp. A request uses the
// service that was current when it started, and a replaced service is released
// by the replacing call, on its thread, or by the last request still using it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ServiceReference.h>

#include <connector/detail/Mutex.hpp>
#include <connector/detail/Promise.hpp>
#include <connector/us_common/FrameworkAccess.hpp>
#include <connector/us_common/PublishedService.hpp>
#include <connector/us_common/RankedServices.hpp>
#include <connector/us_common/ServiceReferenceWatcher.hpp>
#include <connector/us_common/WaitingRequests.hpp>

namespace connector::us_common {

// The waiter of a request made with getServiceFuture (see WaitingRequests): the
// promise of its future.
template <class T>
class PromisedService {
 public:
  explicit PromisedService(connector::detail::Promise<std::shared_ptr<T>>&& promise) noexcept
      : promise(std::move(promise)) {}
  PromisedService(PromisedService&& other) noexcept
      : promise(std::move(other.promise)), armed(std::exchange(other.armed, false)) {}
  PromisedService& operator=(PromisedService&&) = delete;
  PromisedService(const PromisedService&) = delete;
  PromisedService& operator=(const PromisedService&) = delete;
  ~PromisedService() = default;

  void serve(const std::shared_ptr<T>& service) {
    if (armed) {
      promise.setValue(service);
    }
  }
  void fail() {
    if (armed) {
      promise.abandon();
    }
  }
  // Nobody holds the future: the promise stays, answering nobody.
  void orphan() noexcept {}

 private:
  connector::detail::Promise<std::shared_ptr<T>> promise;
  bool armed = true;  // false once moved from
};

// `Probe` is its watcher's (see NoWatcherProbe): tests force interleavings with it.
// `Waiter` answers a waiting request (see WaitingRequests); the default one is the
// promise of a future of the service, which getServiceFuture hands out.
template <class T, class Probe = NoWatcherProbe, class Waiter = PromisedService<T>>
class MicroServiceFactoryWrapperImpl
    : public std::enable_shared_from_this<MicroServiceFactoryWrapperImpl<T, Probe, Waiter>> {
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
    // No request runs any more (each holds the tracker): the service is ours alone,
    // and goes here, before the members.
    typename Published::Retired last(published);
    connector::detail::MutexLock lock(mutex);
    published.clear(mutex, last);
  }

  // MicroServiceFactoryWrapperImpl::getServiceFuture
  //
  // A valid future of the service: resolved at once when one is current;
  // otherwise the request is queued. A queued request that finds watching off
  // starts the watcher on this thread; one that finds the watcher listening tries
  // the registered services again (see the top of this file). Either resolves the
  // best registered service here, so when the framework holds one that yields an
  // object, the returned future is already resolved.
  // The first start of the tracker's life throws its errors (std::runtime_error
  // "Invalid CppMicroServices framework" among them), returning no future; the
  // queued request stays queued, orphaned. A later start drops its errors. What
  // else leaves the start or the retry (std::bad_alloc, a thread's end inside
  // GetService) propagates the same way.
  ServiceFuture getServiceFuture() CONNECTOR_EXCLUDES(mutex) {
    std::optional<ServiceFuture> future;
    const std::shared_ptr<T> current = queueUnlessServed([&future]() {
      ServicePromise promise;
      future.emplace(promise.getFuture());
      return Waiter(std::move(promise));
    });
    // The ready future is built after the lock is released.
    return current ? connector::detail::makeReadyFuture(current) : std::move(*future);
  }

  // MicroServiceFactoryWrapperImpl::await
  //
  // A request answered by `waiter` (see WaitingRequests): served at once, on this
  // thread, when a service is current; otherwise queued, as getServiceFuture
  // queues its promise, and answered by whoever supplies the service (or, when
  // that happens while this call still starts the watcher or tries the services
  // again, by this call, once that is over: see WaitingRequests::Arrival). What getServiceFuture
  // throws, this throws, the waiter then answering nothing any more (orphaned).
  // Without memory to queue it, throws std::bad_alloc with nothing changed and
  // `waiter` untouched.
  void await(Waiter&& waiter) CONNECTOR_EXCLUDES(mutex) {
    if (const std::shared_ptr<T> current = queueUnlessServed([&waiter]() -> Waiter&& { return std::move(waiter); })) {
      waiter.serve(current);
    }
  }

  // MicroServiceFactoryWrapperImpl::setService
  //
  // Makes `newService` the current service (an empty pointer clears it) and
  // detaches the waiting requests. A non-empty service resolves them, oldest
  // first; an empty one fails them with "Promise destroyed before it provided a
  // value.". Either happens on this thread before the call returns. The
  // previous service's reference is released last, with no lock held: here, or,
  // when a request on another thread still uses it, by that request as it
  // finishes (see PublishedService).
  // An error of a resolution propagates; the requests not yet resolved then fail,
  // and `newService` stays current.
  // Throws std::bad_alloc, before anything has changed, when `newService` is not
  // empty, every pooled holder of `published` is still in use by requests, and
  // there is no memory for another (see supply). Clearing needs no memory.
  //
  // `newService` is copied before anything else happens: it may refer to an
  // object that the continuations run here change (a provider passing its own
  // member and withdrawing from inside createRegistry), and every detached request
  // is resolved with the service this call was given.
  // The service set here (or the clear) holds until the next service event of the
  // watched run; then the best registered service is chosen again.
  void setService(const std::shared_ptr<T>& newService) CONNECTOR_EXCLUDES(mutex) {
    supply(newService, kInstalled, [this]() CONNECTOR_REQUIRES(mutex) {
      hidden = true;  // until the next service event
      return Admission{true, nullptr};
    });
  }

  // MicroServiceFactoryWrapperImpl::withService
  //
  // The ready path of a request: when a service is known, calls use(service) on
  // this thread with the service that is current now, and returns true; the
  // service stays alive until use returns. Returns false, calling nothing, when no
  // service is known. Takes no lock on the common path (see the top of this file).
  // What use throws propagates.
  template <class F>
  bool withService(F&& use) CONNECTOR_EXCLUDES(mutex) {
    switch (published.use(use)) {
      case Lookup::Used:
        return true;
      case Lookup::None:
        return false;
      case Lookup::Missed:
        break;
    }
    // The request could not protect a service without the lock (its slot is in
    // use, or the service was replaced twice meanwhile, or cleared): it takes the
    // current one under the lock.
    const std::shared_ptr<T> current = getService();
    if (!current) {
      return false;
    }
    use(*current);
    return true;
  }

  // MicroServiceFactoryWrapperImpl::getService
  //
  // The current service, or an empty pointer. When none is current and the
  // watcher listens, the best registered service that has not yielded nothing is
  // resolved first, on this thread (see the top of this file). Neither waits nor
  // starts watching.
  std::shared_ptr<T> getService() CONNECTOR_EXCLUDES(mutex) {
    {
      connector::detail::MutexLock lock(mutex);
      if (!published.empty(mutex)) {
        return published.current(mutex);
      }
      if (!mayResolve() || candidates.best() == nullptr) {
        return nullptr;
      }
    }
    resolveBest();
    connector::detail::MutexLock lock(mutex);
    return published.current(mutex);
  }

  // MicroServiceFactoryWrapperImpl::stop
  //
  // Stops the watcher. If it listens, every service of T still registered is
  // reported as removed; nothing is resolved from then on, so the removals drop
  // the current service, and the one that leaves no registered service fails the
  // waiting requests. If the watched framework's stop is being handled on its
  // shutdown thread, waits for that to finish. The tracker still counts itself
  // as watching what it watched: a stop during a run leaves later requests
  // waiting with nothing started for them; only when no run was on (none yet, or
  // the last one ended) does the next request that has to wait start one.
  void stop() noexcept CONNECTOR_EXCLUDES(mutex) {
    {
      connector::detail::MutexLock lock(mutex);
      stopped = true;
    }
    watcher.stop();
  }

  // MicroServiceFactoryWrapperImpl::abandonWaiting, abandonResolutions
  //
  // For the teardown, on its thread: fail every request still waiting (those a
  // settle of this thread has taken and not yet reached first), or only those
  // (the rest of a settle that a continuation ending the process with exit() left
  // behind, below the teardown). See WaitingRequests.
  void abandonWaiting() noexcept CONNECTOR_EXCLUDES(mutex) { waiting.abandonAll(mutex); }
  void abandonResolutions() noexcept CONNECTOR_EXCLUDES(mutex) { waiting.abandonResolutions(mutex); }

 private:
  using Run = std::uint64_t;                            // 0: no run (a service installed with setService)
  static constexpr Run kInstalled = 0;                  // the origin of a service from setService
  enum class Watch { Never, Starting, Watching, Off };  // see `watch`
  using Services = RankedServices<T>;
  using Reference = cppmicroservices::ServiceReference<T>;
  using Published = PublishedService<T>;
  using Waiting = WaitingRequests<T, Waiter>;

  // The reference callbacks handed to the watcher. They hold the tracker weakly: a
  // report that arrives after (or while) the tracker is destroyed does nothing.
  // Each carries the run it was made for.
  // A report that runs out of memory (a registration's entry, a resolution's
  // holder) leaves the tracker as it was and throws std::bad_alloc: from the
  // framework's service listener, the error goes to the framework, which catches
  // it, and that registration is then not seen (as when the framework's own
  // delivery runs out of memory); from a start's scan, it fails that start as any
  // of its errors does (see the top of this file).
  template <void (MicroServiceFactoryWrapperImpl::*Report)(Reference&, Run)>
  struct ReferenceReport {
    std::weak_ptr<MicroServiceFactoryWrapperImpl> tracker;
    Run run;
    void operator()(Reference& reference) const {
      if (const auto strong = tracker.lock()) {
        ((*strong).*Report)(reference, run);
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

  // Returns the current service, or, when none is, queues the waiter that
  // make() returns (called under `mutex`) and returns null; then, without the
  // lock, starts the watcher when watching is off, or tries the registered
  // services again when it listens (see getServiceFuture). Without memory to
  // queue the waiter, throws std::bad_alloc with nothing changed.
  template <class MakeWaiter>
  std::shared_ptr<T> queueUnlessServed(MakeWaiter&& make) CONNECTOR_EXCLUDES(mutex) {
    typename Waiting::Arrival arrival;
    Run run = kInstalled;
    bool first = false;
    bool retry = false;
    {
      connector::detail::MutexLock lock(mutex);
      if (!published.empty(mutex)) {
        return published.current(mutex);
      }
      arrival.ticket = waiting.push(mutex, make());
      if (watch != Watch::Starting && watch != Watch::Watching) {
        first = watch == Watch::Never;
        watch = Watch::Starting;
        run = ++currentRun;
      } else {
        retry = mayResolve() && !candidates.empty();
        if (retry) {
          candidates.retryAll();
        }
      }
      if (run == kInstalled && !retry) {
        return nullptr;
      }
      waiting.listArrival(mutex, arrival);  // see WaitingRequests::Arrival
    }
    try {
      if (run != kInstalled) {
        startRun(run, first);
      } else {
        resolveBest();
      }
    } catch (...) {
      waiting.arrived(mutex, arrival, true);  // orphans the request
      throw;
    }
    waiting.arrived(mutex, arrival, false);  // answers it, if a supply took it meanwhile
    return nullptr;
  }

  // Starts watching for `run`, on the requesting thread, without `mutex`. The
  // start's scan only records what is registered; once it is over, the best
  // service is resolved for the waiting requests.
  void startRun(Run run, bool first) CONNECTOR_EXCLUDES(mutex) {
    bool listening = false;
    try {
      const FrameworkContext access = getFrameworkBundleContext();
      {
        connector::detail::MutexLock lock(mutex);
        if (run == currentRun && watch == Watch::Starting) {
          runContext = access.context;
          runFramework = access.framework;
        }
      }
      const auto self = this->weak_from_this();
      listening =
          watcher.start(access, ReferenceReport<&MicroServiceFactoryWrapperImpl::added>{self, run},
                        ReferenceReport<&MicroServiceFactoryWrapperImpl::removed>{self, run}, RunEnded{self, run},
                        ReferenceReport<&MicroServiceFactoryWrapperImpl::modified>{self, run});
    } catch (...) {
      startDone(run, false);
      // No C++ exception (the thread is being cancelled or exits): let it go on.
      if (first || !std::current_exception()) {
        throw;
      }
      return;  // the request waits; the next one that has to wait tries again
    }
    startDone(run, listening);
  }

  void startDone(Run run, bool listening) CONNECTOR_EXCLUDES(mutex) {
    RunLeftovers dropped;  // released last, without the lock
    {
      connector::detail::MutexLock lock(mutex);
      if (run != currentRun || watch != Watch::Starting) {
        return;
      }
      watch = listening ? Watch::Watching : Watch::Off;
      if (!listening) {
        dropped = takeRun();
        return;
      }
    }
    resolveBest();
  }

  // What a run leaves when it is over: its registered services and its context,
  // whose references the caller releases after `mutex` (the last reference to an
  // unregistered service may hold the service object).
  struct RunLeftovers {
    typename Services::Node services;
    cppmicroservices::BundleContext context;
  };

  // Takes the run's set and context out.
  RunLeftovers takeRun() noexcept CONNECTOR_REQUIRES(mutex) {
    runFramework.reset();
    return RunLeftovers{candidates.takeAll(), std::exchange(runContext, cppmicroservices::BundleContext())};
  }

  // Whether a report of `run` counts. Reports of an ended run, or
  // of a run that a later start replaced, do not.
  bool counts(Run run) const CONNECTOR_REQUIRES(mutex) {
    return run == currentRun && (watch == Watch::Starting || watch == Watch::Watching);
  }

  // Whether a registered service may be resolved now: none is
  // current, no direct clear holds, the run listens and the tracker is not stopped.
  bool mayResolve() const CONNECTOR_REQUIRES(mutex) {
    return published.empty(mutex) && !hidden && !stopped && watch == Watch::Watching;
  }

  // The watcher's reports of `run`. Whatever calls the framework or allocates
  // happens here, before the lock; what the set gives up is released after it.
  void added(Reference& reference, Run run) CONNECTOR_EXCLUDES(mutex) {
    if (!reference) {
      return;  // unregistered since it was listed: its removal has been reported
    }
    typename Services::Node entry = Services::make(reference);
    changed(run, false, [&]() CONNECTOR_REQUIRES(mutex) { return candidates.insert(entry); });
  }
  void removed(Reference& reference, Run run) CONNECTOR_EXCLUDES(mutex) {
    typename Services::Node entry;
    changed(run, true, [&]() CONNECTOR_REQUIRES(mutex) {
      entry = candidates.remove(reference);
      return true;  // also a service the set does not hold: see the top of this file
    });
  }
  // A property change that leaves a service's ranking as it was is no event to
  // the tracker: a Declarative Services component's activation, inside the
  // tracker's own GetService, changes properties so.
  void modified(Reference& reference, Run run) CONNECTOR_EXCLUDES(mutex) {
    if (!reference) {
      return;
    }
    const int ranking = Services::rankingOf(reference);
    changed(run, false, [&]() CONNECTOR_REQUIRES(mutex) { return candidates.rerank(reference, ranking); });
  }

  // One service event of `run`: applies `edit` to the set under `mutex` and, when
  // it returns true (the event counts), chooses again (see the top of this file).
  template <class Edit>
  void changed(Run run, bool removal, Edit&& edit) CONNECTOR_EXCLUDES(mutex) {
    typename Published::Retired previous(published);  // released last: the service's destructor may call back
    typename Waiting::Batch detached;
    bool resolve = false;
    {
      connector::detail::MutexLock lock(mutex);
      if (!counts(run) || !edit()) {
        return;
      }
      hidden = false;
      candidates.retryAll();
      if (!published.empty(mutex) && (serviceRun == kInstalled || !candidates.isBest(currentEntry))) {
        published.clear(mutex, previous);
        serviceRun = kInstalled;
        currentEntry = nullptr;
      }
      if (published.empty(mutex) && !waiting.empty(mutex)) {
        if (candidates.best() != nullptr) {
          resolve = mayResolve();
        } else if (removal) {
          detached = waiting.take(mutex);  // none remains: the waiting requests fail
        }
      }
    }
    waiting.settle(mutex, detached, nullptr);
    if (resolve) {
      resolveBest();
    }
  }

  // Makes the best registered service current while none is, resolving it on this
  // thread without `mutex`, and serves the waiting requests with it. A service
  // that yields nothing is passed over (marked, or dropped from the set when it
  // has been unregistered meanwhile) and the next best is tried. A resolved
  // service becomes current only if it is still the one to be current; when
  // events made another the best meanwhile, the object goes unused (released
  // here, after the lock) and the choice is made again. (Checking that the set
  // did not change at all would not do: a provider activated by GetService may
  // change its own properties, and an object dropped deactivates it, so every
  // new try would change them again.)
  //
  // One resolution per entry at a time, and one per thread: the chosen entry is
  // marked `resolving` for as long as its GetService is in flight, and the
  // resolution is listed (`inFlight`) with its thread. A call that finds the best
  // entry so marked (on another thread) returns at once and leaves the choice to
  // that resolution, which chooses anew once its result is installed or passed
  // over. A call on a thread that has a resolution in flight below it (a service
  // event that GetService itself delivers: a provider activated on demand
  // registering or changing services) returns at once too, and the resolution
  // below it chooses anew when GetService returns: so the same service is never
  // resolved again inside its own activation, which the framework would refuse as
  // a recursive GetService, and a better service registered by an activation is
  // activated after it, not inside it (where its activation could not get the
  // first one). So a request never blocks on another thread's GetService (an
  // activation in progress), and a slow or stuck activation holds up only the
  // requests that wait for that service while it is the best: an event that
  // makes another service the best (a better registration, the stuck one's
  // withdrawal) resolves that one on the event's thread, a request after the end
  // of the stuck one's run starts a new run, and whatever the stuck call returns
  // later is released unused. A resolution left by an exception (no memory, a
  // thread ending inside GetService) or finding its framework gone chooses
  // nothing more: the requests that left the choice to it wait for the next
  // request that has to wait, or the next service event.
  void resolveBest() CONNECTOR_EXCLUDES(mutex) {
    for (;;) {
      Reference reference;
      cppmicroservices::BundleContext context;
      std::weak_ptr<cppmicroservices::Framework> framework;
      Run run = kInstalled;
      InFlight resolution{*this};
      {
        connector::detail::MutexLock lock(mutex);
        typename Services::Entry* const chosen = mayResolve() ? candidates.best() : nullptr;
        if (chosen == nullptr || chosen->resolving || resolvingOnThisThread()) {
          return;
        }
        chosen->resolving = true;
        reference = chosen->reference;
        context = runContext;
        framework = runFramework;
        run = currentRun;
        resolution.stamp = chosen->stamp;
        listInFlight(resolution);
      }
      // The context is used only under a share of its framework: a context does
      // not keep it alive. None left: the framework has gone, and its run with it.
      const std::shared_ptr<cppmicroservices::Framework> share = framework.lock();
      if (!share) {
        return;
      }
      std::shared_ptr<T> object = resolve(context, reference);
      if (object) {
        if (install(object, run, resolution)) {
          return;
        }
        continue;  // another service is to be current now: choose again
      }
      passOver(static_cast<bool>(reference), resolution);
    }
  }

  // The object of `reference`, or null when it yields none: GetService returned
  // nothing (a service factory that refused, an activation that failed) or threw,
  // whatever it threw (the framework lets through what a service factory throws
  // that is not a std::exception). Only the unwinding of a thread that ends
  // inside GetService goes on: swallowing it would abort the process.
  static std::shared_ptr<T> resolve(cppmicroservices::BundleContext& context, const Reference& reference) {
    try {
      // The framework hands out, for a reference typed to T, a pointer to the T
      // object itself: the cast shares ownership and adjusts nothing.
      return std::static_pointer_cast<T>(
          context.GetService(static_cast<const cppmicroservices::ServiceReferenceBase&>(reference)));
    } catch (...) {
      // glibc unwinds an ending thread with an exception that is no C++ one, for
      // which std::current_exception() is empty.
      if (!std::current_exception()) {
        throw;
      }
    }
    return nullptr;  // tried again later (see the top of this file)
  }

  // A resolution in flight: listed in `inFlight` with its thread while the entry
  // it resolves is marked. Lives on the resolving thread's stack; its destructor
  // ends a resolution left by an exception (no memory for a holder, a thread
  // ending inside GetService).
  class InFlight {
   public:
    explicit InFlight(MicroServiceFactoryWrapperImpl& tracker) : tracker(tracker) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
      if (listed) {
        tracker.endResolutionLocking(*this);
      }
    }

    const std::thread::id thread = std::this_thread::get_id();
    std::uint64_t stamp = 0;  // the entry it resolves, marked `resolving`
    // Listed in `inFlight`, and the next listed one. Written under the tracker's
    // `mutex`, which a field of a nested class cannot name for the analysis: only
    // the tracker's helpers that require it write them, always on this
    // resolution's own thread, so the destructor may read `listed` without it.
    bool listed = false;
    InFlight* next = nullptr;

   private:
    MicroServiceFactoryWrapperImpl& tracker;
  };

  void listInFlight(InFlight& resolution) CONNECTOR_REQUIRES(mutex) {
    resolution.next = inFlight;
    inFlight = &resolution;
    resolution.listed = true;
  }

  // Whether this thread has a resolution in flight (below this call).
  bool resolvingOnThisThread() const CONNECTOR_REQUIRES(mutex) {
    const std::thread::id self = std::this_thread::get_id();
    for (const InFlight* listed = inFlight; listed != nullptr; listed = listed->next) {
      if (listed->thread == self) {
        return true;
      }
    }
    return false;
  }

  // Ends `resolution`: unlists it and clears its entry's mark, if the set still
  // holds the entry (an entry of an ended run, or withdrawn, is gone).
  void endResolution(InFlight& resolution) CONNECTOR_REQUIRES(mutex) {
    if (!resolution.listed) {
      return;
    }
    InFlight** link = &inFlight;
    while (*link != &resolution) {
      link = &(*link)->next;
    }
    *link = resolution.next;
    resolution.listed = false;
    if (typename Services::Entry* const entry = candidates.find(resolution.stamp)) {
      entry->resolving = false;
    }
  }

  // endResolution for a resolution left by an exception. (A function of its own,
  // not the guard's destructor's body, which clang's analysis would pass over.)
  void endResolutionLocking(InFlight& resolution) CONNECTOR_EXCLUDES(mutex) {
    connector::detail::MutexLock lock(mutex);
    endResolution(resolution);
  }

  // A resolution yielded nothing: if the set still holds its entry, marks it (so
  // the next best is tried) or, when it has been unregistered since it was
  // chosen, drops it from the set. Ends the resolution in the same step.
  void passOver(bool registered, InFlight& resolution) CONNECTOR_EXCLUDES(mutex) {
    typename Services::Node dropped;  // released after the lock
    connector::detail::MutexLock lock(mutex);
    endResolution(resolution);
    typename Services::Entry* const entry = candidates.find(resolution.stamp);
    if (entry == nullptr) {
      return;
    }
    if (registered) {
      candidates.markUnavailable(entry);
    } else {
      dropped = candidates.take(entry);
    }
  }

  // A resolution's object, made for `run`, becomes current if its entry is still
  // the best and nothing else keeps it from being resolved. Returns whether it
  // did. Ends the resolution in the same step, installed or not.
  bool install(const std::shared_ptr<T>& object, Run run, InFlight& resolution) CONNECTOR_EXCLUDES(mutex) {
    return supply(object, run, [&]() CONNECTOR_REQUIRES(mutex) {
      endResolution(resolution);
      typename Services::Entry* const best = candidates.best();
      const bool stillBest = run == currentRun && mayResolve() && best != nullptr && best->stamp == resolution.stamp;
      return Admission{stillBest, best};
    });
  }

  // Whether a supply makes its service current, decided under `mutex`, and the
  // set's entry it came from (null for setService's).
  struct Admission {
    bool admitted;
    typename Services::Entry* entry;
  };

  // setService, and the installation of a resolved service: under `mutex`, if
  // admit() admits it, makes `served` current (from run `origin`, and from the
  // entry admit() names) and answers the waiting requests with it (an empty one
  // fails them); returns whether it did. Takes `served` by value: see setService.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the copy is the point
  template <class Admit>
  bool supply(std::shared_ptr<T> served, Run origin, Admit&& admit) CONNECTOR_EXCLUDES(mutex) {
    typename Published::Retired previous(published);  // released last: the service's destructor may call back
    typename Waiting::Batch detached;
    // A holder from the heap, for when every pooled one is in use: made without
    // `mutex` and before anything changes, so that running out of memory throws
    // std::bad_alloc here with the tracker as it was. Freed, empty, if unused.
    typename Published::Spare spare;
    {
      connector::detail::UniqueLock lock(mutex);
      // A pooled holder seen free here stays free until the replace below takes it.
      while (served && !spare && published.needsSpare(mutex)) {
        lock.unlock();
        spare = Published::makeSpare();
        lock.lock();
      }
      const Admission admission = admit();
      if (!admission.admitted) {
        return false;
      }
      published.replace(mutex, served, spare, previous);
      serviceRun = served ? origin : kInstalled;
      currentEntry = served ? admission.entry : nullptr;
      detached = waiting.take(mutex);
    }
    waiting.settle(mutex, detached, served);
    return true;
  }

  // The watched framework of `run` began to stop; on its shutdown thread.
  void endRun(Run run) CONNECTOR_EXCLUDES(mutex) {
    typename Published::Retired previous(published);  // released last: the service's destructor may call back
    typename Waiting::Batch detached;
    RunLeftovers dropped;
    {
      connector::detail::MutexLock lock(mutex);
      if (run != currentRun || watch == Watch::Off) {
        return;
      }
      watch = Watch::Off;
      if (!published.empty(mutex) && serviceRun == run) {
        published.clear(mutex, previous);
        serviceRun = kInstalled;
        currentEntry = nullptr;
      }
      dropped = takeRun();
      detached = waiting.take(mutex);
    }
    waiting.settle(mutex, detached, nullptr);
  }

  // Guards the queue, the run state machine, what the run holds, and the
  // replacing of `published` (each field it guards is marked, and each helper
  // called under it; clang's -Wthread-safety checks them). The outermost of the
  // library's locks: under it, only a new internal promise's state mutex; never
  // held while calling out (see the top of this file).
  connector::detail::Mutex mutex;
  ServiceReferenceWatcher<T, Probe> watcher;  // guards itself; created with the tracker, never replaced
  // The current service (none when none is known). Replaced only under `mutex`;
  // read without it by withService.
  Published published;

  // The waiting requests, oldest first, and the batches being answered; guarded
  // by `mutex`. Empty whenever a service is published.
  Waiting waiting;

  // The run state machine (see the top of this file).
  Watch watch CONNECTOR_GUARDED_BY(mutex) = Watch::Never;
  Run currentRun CONNECTOR_GUARDED_BY(mutex) = 0;            // the run being started or watched, or the last one
  bool stopped CONNECTOR_GUARDED_BY(mutex) = false;          // stop began: nothing is resolved any more
  bool hidden CONNECTOR_GUARDED_BY(mutex) = false;           // setService holds until the next service event of the run
  InFlight* inFlight CONNECTOR_GUARDED_BY(mutex) = nullptr;  // the resolutions in flight; see resolveBest

  // What the run holds, and where the published service came from.
  Services candidates CONNECTOR_GUARDED_BY(mutex);  // the registered services of run `currentRun`, best first
  // The context of run `currentRun`, which its references are resolved with, and
  // its framework, held weakly: the watcher holds it for the run, and a
  // resolution takes a share for as long as it uses the context.
  cppmicroservices::BundleContext runContext CONNECTOR_GUARDED_BY(mutex);
  std::weak_ptr<cppmicroservices::Framework> runFramework CONNECTOR_GUARDED_BY(mutex);
  Run serviceRun CONNECTOR_GUARDED_BY(mutex) =
      kInstalled;  // the run the published service came from; kInstalled for setService's
  typename Services::Entry* currentEntry CONNECTOR_GUARDED_BY(mutex) =
      nullptr;  // its entry in `candidates`; null for setService's
};

// The tracker by what it is.
template <class T, class Probe = NoWatcherProbe, class Waiter = PromisedService<T>>
using FactoryTracker = MicroServiceFactoryWrapperImpl<T, Probe, Waiter>;

}  // namespace connector::us_common
