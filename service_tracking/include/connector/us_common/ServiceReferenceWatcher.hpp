// connector::us_common::ServiceReferenceWatcherImpl<T>, its owning handle
// ServiceReferenceWatcher<T>, and startWatching().
//
// A watcher reports the services registered under T's interface id: those that
// exist when it starts (through onReferenceAdded, from start's scan), each
// registration and unregistration while it listens, and those that still exist
// when it stops (through onReferenceRemoved, from stop's scan), and, to a caller
// that asks for it, each change of a service's properties (onReferenceModified:
// a ranking may have changed). It keeps no list of references, never resolves
// one and never chooses between services.
//
// A watcher follows one run of one framework: from its start to the framework's
// stop (what the library does at a framework stop, and which piece does which
// step, is written once, in docs/ARCHITECTURE.md, "A framework stop"). The
// watcher's part: its bundle listener, seeing the system bundle's
// BUNDLE_STOPPING on the shutdown thread, closes service events for good (for
// this run) and reports the end once, through onRunEnded, there. Nothing is
// reported as removed. A later run gets a new watcher (see the handle below).
//
// The framework's lifetime. A context does not keep its framework alive (see
// FrameworkContext), so the watcher uses its context only while it holds a share
// of the framework: start runs under its caller's share, and from start to the
// end of the run or to stop the watcher keeps one of its own (`framework`), for
// stop's removals and scan and for the destructor's removals. It lets go of it on
// the shutdown thread once the end of the run has been reported (the stopping
// framework then drops every listener itself, so nothing is left to remove; a
// framework whose last handle goes while it stops is not waited for), when a
// start finds the framework not running, or when the watcher goes. After that it
// does not touch the context again. The listeners hold no share:
// the framework's listener table would then keep the framework alive for ever.
// The price of holding one: a framework the watcher listens to is shut down by
// its Stop() only, not by its host dropping its own handles, while the watcher
// lives (the library's teardown releases it).
//
// States:                      listenerToken   active   bundleContext        framework
//   Idle     (constructed)     not valid       false    not valid            empty
//   Listening (start)          valid           true     valid                held
//   Ended    (framework stop)  valid           false    valid, then invalid  released
//   Stopped  (stop)            not valid       false    valid (kept)         kept
//
// start registers the listener first, sets `active` next and scans last, so no
// registration is missed: one made before the scan lists the services is found by
// the scan, one made after produces an event that is dispatched. The price: a
// service registered while the scan runs can be reported twice as added, and one
// unregistered after the scan listed it can be reported as removed before it is
// reported as added. The reference callbacks and the tracker accept both.
//
// Threads and locks. The watcher takes no lock for events. `active` (sequentially
// consistent) is the only field written while service events may be delivered; it
// keeps events out while the listener is being registered and from the moment
// stop, the destructor or the framework's stop begins. `ended` makes the end of
// the run reported once. The bundle listener's calls pass a StopGate (StopGate.hpp),
// which stop closes and waits on; a handle's watchers share one.
// The callbacks and `bundleContext` are written by start before the listener is
// registered and only read afterwards. `holdMutex` guards `framework`, which the
// shutdown thread releases while stop may be reading it; a leaf lock, held only to
// copy or move the pointer (a share is released after it, since the last one may
// shut the framework down). A repeated start while listening replaces
// the callbacks and must therefore not overlap event delivery, and a start after a
// run ended must not overlap that run's stop handler; the library starts each
// watcher once (the handle makes a new one for every later start). Events may be
// delivered on several threads at once, each under a strong reference taken from
// the listener's weak pointer, so the watcher may be destroyed on an event thread,
// from within a delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/BundleEvent.h>
#include <cppmicroservices/ListenerToken.h>
#include <cppmicroservices/ServiceEvent.h>
#include <cppmicroservices/ServiceReference.h>

#include <connector/detail/Mutex.hpp>
#include <connector/us_common/FrameworkAccess.hpp>
#include <connector/us_common/StopGate.hpp>

namespace connector::us_common {

// Points inside start and stop at which a test may act; the default does nothing
// and costs nothing.
struct NoWatcherProbe {
  // In start, after the listener is registered and before `active` is set.
  static void listenerRegistered() {}
  // In stop, after `active` is cleared and before the listener is removed.
  static void deactivated() {}
  // In the bundle listener, after `active` is cleared by a framework stop and
  // before the end of the run is reported.
  static void runEnding() {}
  // In the service listener, after the event passed `active` and before it is
  // reported.
  static void serviceEventPassed() {}
};

// How the watcher reports that the framework it watches has begun to stop.
using RunEndedCallback = std::function<void()>;

template <class T, class Probe = NoWatcherProbe>
class ServiceReferenceWatcherImpl : public std::enable_shared_from_this<ServiceReferenceWatcherImpl<T, Probe>> {
 public:
  ServiceReferenceWatcherImpl() : gate(std::make_shared<StopGate>()) {}
  // With the gate of the handle that owns this watcher and its predecessors.
  explicit ServiceReferenceWatcherImpl(std::shared_ptr<StopGate> shared) : gate(std::move(shared)) {}
  ServiceReferenceWatcherImpl(const ServiceReferenceWatcherImpl&) = delete;
  ServiceReferenceWatcherImpl& operator=(const ServiceReferenceWatcherImpl&) = delete;

  // Stops listening without reporting anything, through the context while the
  // watcher still holds its framework (a run that ended, or a stop, released it,
  // and the listeners went with the framework's stop). A framework that has
  // stopped refuses RemoveListener; its listeners are gone already, so that is
  // ignored. The share is released last, by the member.
  // No bundle listener call of this watcher is running elsewhere: it holds the
  // watcher while it runs, so the destructor runs after it or on its thread.
  ~ServiceReferenceWatcherImpl() {
    active = false;
    if (framework) {
      removeListeners();
    }
  }

  // ServiceReferenceWatcherImpl::start
  //
  // Stores copies of the callbacks; if not listening, obtains the framework's
  // bundle context, registers the bundle listener that notices the framework's
  // stop, and, if the framework is still starting or active after that, the
  // service listener with the filter "(objectclass=<interface id>)"; then reports
  // every existing service through onReferenceAdded, in the framework's order, on
  // this thread, before returning. Returns whether it listens: false when the
  // framework is stopping or stopped (its context may still work while its stop is
  // delivered), with nothing left registered.
  // A stop that begins once the bundle listener is registered reaches it, even
  // during start: onRunEnded then runs on the shutdown thread, at most once.
  // Errors leave at the step that raised them:
  // - std::runtime_error "Invalid CppMicroServices framework": nothing registered;
  // - std::bad_weak_ptr when the watcher is not owned by a std::shared_ptr;
  // - an error of AddBundleListener (IllegalStateException for a framework that
  //   has stopped), of the state read or of AddServiceListener: not listening,
  //   with nothing left registered;
  // - an error of the scan or of onReferenceAdded: listening, and the services not
  //   yet reported are reported only by their later events.
  bool start(const ReferenceCallback<T>& added, const ReferenceCallback<T>& removed,
             const RunEndedCallback& runEnded = RunEndedCallback()) {
    onReferenceAdded = added;
    onReferenceRemoved = removed;
    onRunEnded = runEnded;
    if (listenerToken) {
      return !ended;
    }
    return listen(getFrameworkBundleContext());
  }

  // The same with the context given: the one the caller's reference callbacks
  // resolve references with, so that both belong to one framework even if the
  // process's framework is replaced meanwhile. The caller keeps `access` (its
  // share of the framework) until start returns.
  bool start(const FrameworkContext& access, const ReferenceCallback<T>& added, const ReferenceCallback<T>& removed,
             const RunEndedCallback& runEnded = RunEndedCallback(),
             const ReferenceCallback<T>& modified = ReferenceCallback<T>()) {
    onReferenceAdded = added;
    onReferenceRemoved = removed;
    onRunEnded = runEnded;
    onReferenceModified = modified;
    if (listenerToken) {
      return !ended;
    }
    return listen(access);
  }

  // ServiceReferenceWatcherImpl::stop
  //
  // Stops listening, then reports every service that still exists through
  // onReferenceRemoved (skipped when it is unset). Remembers nothing: every call
  // lists the services anew, so a second stop reports them again. A watcher that
  // never obtained a context (or whose context is no longer valid) reports
  // nothing.
  // If a bundle listener of a watcher sharing this one's gate (this one, or one
  // its handle replaced) is handling a framework's stop on another thread, stop
  // waits until that call has dropped its hold of its watcher and is leaving;
  // later stop deliveries do nothing. So once stop returns, no code of these
  // watchers runs on a framework's behalf, apart from the listener call's own
  // return. (Called on a handling thread itself, from within onRunEnded, it does
  // not wait for that thread.)
  // A watcher whose run has ended reports nothing: it no longer holds the
  // framework, and the framework's registry is cleared without events anyway.
  // The watcher keeps its share of the framework (a second stop lists the
  // services again); it goes with the watcher, or at the end of the run.
  // Lets no exception escape: one raised by the framework or a callback ends the
  // reports silently.
  void stop() noexcept {
    active = false;
    Probe::deactivated();
    std::shared_ptr<cppmicroservices::Framework> held;  // the run's end may release the member meanwhile
    {
      const detail::MutexLock lock(holdMutex);
      held = framework;
    }
    if (held && bundleContext) {
      try {
        removeListeners();
        for (cppmicroservices::ServiceReference<T>& reference : bundleContext.template GetServiceReferences<T>()) {
          if (onReferenceRemoved) {
            onReferenceRemoved(reference);
          }
        }
      } catch (...) {
        // Stopping reports what it can; there is nobody to report a failure to.
      }
    }
    gate->closeAndWait();
  }

 private:
  // start, from the context on: registers the listeners, then scans. Uses the
  // context under the caller's share (the end of the run may release the
  // watcher's own meanwhile, on the shutdown thread). A start that does not
  // listen leaves nothing registered and holds nothing.
  bool listen(const FrameworkContext& access) {
    ended = false;
    gate->open();
    bundleContext = access.context;
    const std::weak_ptr<ServiceReferenceWatcherImpl> self = this->shared_from_this();
    {
      const detail::MutexLock lock(holdMutex);
      framework = access.framework;  // before the bundle listener exists: the end of the run releases it
    }
    bool running = false;
    try {
      running = addListeners(self);
    } catch (...) {
      removeListeners();
      releaseFramework();
      throw;
    }
    if (!running) {
      removeListeners();
      releaseFramework();
      return false;
    }
    Probe::listenerRegistered();
    active = true;
    if (ended) {
      // Stopped meanwhile: the stop handler may have cleared `active` before the
      // store above, so clear it again; the scan would list what is about to go.
      active = false;
      return false;
    }
    for (cppmicroservices::ServiceReference<T>& reference : bundleContext.template GetServiceReferences<T>()) {
      onReferenceAdded(reference);
    }
    return true;
  }

  // Registers the bundle listener and, if the framework is still starting or
  // active after that, the service listener; returns whether it did both.
  bool addListeners(const std::weak_ptr<ServiceReferenceWatcherImpl>& self) {
    // The pass outlives the strong reference: a watcher whose last other owner let
    // go meanwhile is destroyed here before a waiting stop may return. The
    // listener holds no share of the framework (see the top of this file).
    bundleToken = bundleContext.AddBundleListener([self, gate = gate](const cppmicroservices::BundleEvent& event) {
      if (!frameworkStopping(event)) {
        return;
      }
      const StopGate::Pass pass(*gate);
      if (!pass) {
        return;
      }
      if (const auto watcher = self.lock()) {
        watcher->endRun();
      }
    });
    // The framework sets STOPPING before it tells its bundle listeners, so a
    // framework still starting or active now will tell ours.
    const cppmicroservices::Bundle::State state = bundleContext.GetBundle().GetState();
    if (state != cppmicroservices::Bundle::STATE_STARTING && state != cppmicroservices::Bundle::STATE_ACTIVE) {
      return false;
    }
    const std::string filter = "(objectclass=" + interfaceId<T>() + ")";
    listenerToken = bundleContext.AddServiceListener(
        [self](const cppmicroservices::ServiceEvent& event) {
          if (const auto watcher = self.lock()) {
            watcher->handleServiceEvent(event);
          }
        },
        filter);
    return true;
  }

  // Dispatches one event of the listener, on the framework's delivering thread.
  // Errors of the conversion or of a callback reach the framework's delivery.
  void handleServiceEvent(const cppmicroservices::ServiceEvent& event) {
    if (!active) {
      return;
    }
    Probe::serviceEventPassed();
    cppmicroservices::ServiceReference<T> reference = event.GetServiceReference<T>();
    switch (event.GetType()) {
      case cppmicroservices::ServiceEvent::SERVICE_REGISTERED:
        onReferenceAdded(reference);
        break;
      case cppmicroservices::ServiceEvent::SERVICE_UNREGISTERING:
        onReferenceRemoved(reference);
        break;
      case cppmicroservices::ServiceEvent::SERVICE_MODIFIED:
        if (onReferenceModified) {
          onReferenceModified(reference);
        }
        break;
      default:  // SERVICE_MODIFIED_ENDMATCH: the filter names only the interface, which never changes
        break;
    }
  }

  // Whether a bundle event tells that the framework stops: the system bundle's
  // BUNDLE_STOPPING, on the framework's shutdown thread.
  static bool frameworkStopping(const cppmicroservices::BundleEvent& event) {
    if (event.GetType() != cppmicroservices::BundleEvent::BUNDLE_STOPPING) {
      return false;
    }
    const cppmicroservices::Bundle bundle = event.GetBundle();
    return bundle && bundle.GetBundleId() == 0;  // another bundle stopping: the framework goes on
  }

  // The bundle listener, inside the gate: the framework's stop ends the run, and
  // the watcher lets go of the framework once it has been reported (a stop
  // waiting at the gate waits for that too). Bundle events reach a listener one
  // at a time.
  // The share goes also when a thread ends inside the report (a continuation of
  // a request it fails).
  void endRun() {
    struct Release {
      ServiceReferenceWatcherImpl& watcher;
      ~Release() { watcher.releaseFramework(); }
    } const release{*this};
    const bool first = !ended.exchange(true);  // before `active`: see start
    active = false;
    Probe::runEnding();
    if (first && onRunEnded) {
      onRunEnded();
    }
  }

  // Lets go of the watcher's share of the framework, outside `holdMutex`.
  void releaseFramework() noexcept {
    std::shared_ptr<cppmicroservices::Framework> released;
    const detail::MutexLock lock(holdMutex);
    released.swap(framework);
    // `released` goes after the lock (declared before it): the last handle of a
    // running framework shuts it down.
  }

  // Removes both listeners while the context works; a context that has gone
  // (its framework stopped) has dropped them itself. The caller holds a share of
  // the framework.
  void removeListeners() noexcept {
    for (cppmicroservices::ListenerToken* token : {&listenerToken, &bundleToken}) {
      if (bundleContext && *token) {
        try {
          bundleContext.RemoveListener(std::move(*token));
        } catch (...) {
          // The framework stopped meanwhile: the listener is gone with it.
        }
      }
    }
  }

  // The watcher's share of the framework; see the top of this file. Declared
  // first so that it is released after the context and the tokens.
  std::shared_ptr<cppmicroservices::Framework> framework CONNECTOR_GUARDED_BY(holdMutex);
  detail::Mutex holdMutex;                        // guards framework; a leaf lock
  std::atomic<bool> active{false};                // gates service event delivery
  std::atomic<bool> ended{false};                 // the framework began to stop; reported once
  ReferenceCallback<T> onReferenceAdded;          // written by start only
  ReferenceCallback<T> onReferenceRemoved;        // written by start only
  RunEndedCallback onRunEnded;                    // written by start only
  ReferenceCallback<T> onReferenceModified;       // written by start only; may be unset
  cppmicroservices::BundleContext bundleContext;  // written by start only; stop keeps it
  cppmicroservices::ListenerToken listenerToken;  // valid exactly while the service listener is registered
  cppmicroservices::ListenerToken bundleToken;    // valid exactly while the bundle listener is registered

  const std::shared_ptr<StopGate> gate;  // the bundle listener's calls pass it; stop closes it
};

// connector::us_common::ServiceReferenceWatcher<T>
//
// Owns the watcher of the current framework run, never shared with another
// handle. The first start uses the watcher created with the handle; every later
// start (after a framework stop, or after a start that found no running
// framework) makes a new one, so that a watcher whose bundle listener may still be
// running on a stopping framework's shutdown thread is never written again. The
// replaced watcher is released after the switch, outside the lock; its destructor
// removes what it still has registered, without reports. A start becomes current
// only if no later start has begun meanwhile: a start that a framework stop
// overtook (the stop ends its run, and the next run's start begins while it is
// still scanning) must not displace the later run's watcher; its own watcher is
// released instead. The handle's watchers share one StopGate, so stopping the
// current one also waits for a stop being handled by a replaced one.
// Destroying the handle stops the current watcher, with its removal reports,
// before releasing it.
//
// `mutex` guards `watcher`, `started` and `starts`; a leaf lock, never held while
// a watcher is started, stopped or released. `Probe` is its watchers' (tests).
template <class T, class Probe = NoWatcherProbe>
class ServiceReferenceWatcher {
 public:
  using Impl = ServiceReferenceWatcherImpl<T, Probe>;

  ServiceReferenceWatcher() : watcher(std::make_shared<Impl>(gate)) {}
  ServiceReferenceWatcher(const ServiceReferenceWatcher&) = delete;
  ServiceReferenceWatcher& operator=(const ServiceReferenceWatcher&) = delete;
  ~ServiceReferenceWatcher() { stop(); }

  // Starts watching the framework of `context`; returns whether it listens (see
  // ServiceReferenceWatcherImpl::start, whose errors propagate). Starts are
  // ordered by the moment they begin: the caller begins a start only after the
  // previous one has begun (the tracker's next run follows the end of the last).
  bool start(const FrameworkContext& access, const ReferenceCallback<T>& added, const ReferenceCallback<T>& removed,
             const RunEndedCallback& runEnded = RunEndedCallback(),
             const ReferenceCallback<T>& modified = ReferenceCallback<T>()) {
    std::shared_ptr<Impl> next;
    std::uint64_t mine = 0;
    {
      const detail::MutexLock lock(mutex);
      next = started ? std::make_shared<Impl>(gate) : watcher;
      started = true;
      mine = ++starts;
    }
    std::shared_ptr<Impl> previous;  // released on return, outside the lock
    const auto install = [&] {
      const detail::MutexLock lock(mutex);
      if (mine != starts) {
        previous = std::move(next);  // overtaken: the later start's watcher is (or becomes) current
      } else if (next != watcher) {
        previous = std::exchange(watcher, next);
      }
    };
    try {
      const bool listening = next->start(access, added, removed, runEnded, modified);
      install();
      return listening;
    } catch (...) {
      install();  // it may listen (a failing scan); it is the current watcher either way
      throw;
    }
  }

  void stop() noexcept {
    std::shared_ptr<Impl> current;
    {
      const detail::MutexLock lock(mutex);
      current = watcher;
    }
    current->stop();
  }

 private:
  const std::shared_ptr<StopGate> gate = std::make_shared<StopGate>();  // shared by every watcher made here
  detail::Mutex mutex;                                        // guards watcher, started and starts; a leaf lock
  std::shared_ptr<Impl> watcher CONNECTOR_GUARDED_BY(mutex);  // never empty
  bool started CONNECTOR_GUARDED_BY(mutex) = false;           // the first start has begun
  std::uint64_t starts CONNECTOR_GUARDED_BY(mutex) = 0;       // starts begun so far; the last one's becomes current
};

// connector::us_common::startWatching
//
// Starts `watcher` with reference callbacks that resolve each reported reference
// with their own copy of the framework's bundle context and pass the service
// object to `onServiceAdded` or `onServiceRemoved`; `onRunEnded` is told when
// that framework begins to stop. Returns whether the watcher listens: false when
// the framework is not running (stopping, or stopped with a context that still
// answered).
// Throws std::runtime_error "Invalid CppMicroServices framework" before touching
// the watcher when the process has no framework; otherwise the errors of start.
template <class T, class Probe>
bool startWatching(ServiceReferenceWatcher<T, Probe>& watcher, const ObjectCallback<T>& onServiceAdded,
                   const ObjectCallback<T>& onServiceRemoved, const RunEndedCallback& onRunEnded = RunEndedCallback()) {
  const FrameworkContext access = getFrameworkBundleContext();  // held until the start returns
  const ReferenceCallback<T> onReferenceRemoved = makeReferenceCallback<T>(access.context, onServiceRemoved);
  const ReferenceCallback<T> onReferenceAdded = makeReferenceCallback<T>(access.context, onServiceAdded);
  return watcher.start(access, onReferenceAdded, onReferenceRemoved, onRunEnded);
}

}  // namespace connector::us_common
