// connector::us_common::ServiceReferenceWatcherImpl<T>, its owning handle
// ServiceReferenceWatcher<T>, and startWatching().
//
// A watcher reports the services registered under T's interface id: those that
// exist when it starts (through onReferenceAdded, from start's scan), each
// registration and unregistration while it listens, and those that still exist
// when it stops (through onReferenceRemoved, from stop's scan). It keeps no list
// of references and never chooses between services.
//
// States:                      listenerToken   active   bundleContext
//   Idle     (constructed)     not valid       false    not valid
//   Listening (start)          valid           true     valid
//   Stopped  (stop)            not valid       false    valid (kept)
//
// start registers the listener first, sets `active` next and scans last, so no
// registration is missed: one made before the scan lists the services is found by
// the scan, one made after produces an event that is dispatched. The price: a
// service registered while the scan runs can be reported twice as added, and one
// unregistered after the scan listed it can be reported as removed before it is
// reported as added. The reference callbacks and the tracker accept both.
//
// Threads and locks. The watcher takes no lock. `active` (sequentially consistent)
// is the only field written while events may be delivered; it keeps events out
// while the listener is being registered and from the moment stop or the
// destructor begins. The callbacks and `bundleContext` are written by start
// before the listener is registered and only read afterwards. A repeated start
// while listening replaces the callbacks and must therefore not overlap event
// delivery; the library starts each watcher once. Events may be delivered on
// several threads at once, each under a strong reference taken from the
// listener's weak pointer, so the watcher may be destroyed on an event thread,
// from within a delivery.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ListenerToken.h>
#include <cppmicroservices/ServiceEvent.h>
#include <cppmicroservices/ServiceReference.h>

#include <connector/us_common/FrameworkAccess.hpp>

namespace connector::us_common {

// Points inside start and stop at which a test may act; the default does nothing
// and costs nothing.
struct NoWatcherProbe {
  // In start, after the listener is registered and before `active` is set.
  static void listenerRegistered() {}
  // In stop, after `active` is cleared and before the listener is removed.
  static void deactivated() {}
};

template <class T, class Probe = NoWatcherProbe>
class ServiceReferenceWatcherImpl : public std::enable_shared_from_this<ServiceReferenceWatcherImpl<T, Probe>> {
 public:
  ServiceReferenceWatcherImpl() = default;
  ServiceReferenceWatcherImpl(const ServiceReferenceWatcherImpl&) = delete;
  ServiceReferenceWatcherImpl& operator=(const ServiceReferenceWatcherImpl&) = delete;

  // Stops listening without reporting anything. A framework that has stopped
  // refuses RemoveListener; its listeners are gone already, so that is ignored.
  ~ServiceReferenceWatcherImpl() {
    active = false;
    if (bundleContext && listenerToken) {
      try {
        bundleContext.RemoveListener(std::move(listenerToken));
      } catch (...) {
        // Nothing can be reported from a destructor.
      }
    }
  }

  // ServiceReferenceWatcherImpl::start
  //
  // Stores copies of both callbacks; if not listening, obtains the framework's
  // bundle context, registers the listener with the filter
  // "(objectclass=<interface id>)" and reports every existing service through
  // onReferenceAdded, in the framework's order, on this thread, before returning.
  // Errors leave at the step that raised them:
  // - std::runtime_error "Invalid CppMicroServices framework": nothing registered;
  // - std::bad_weak_ptr when the watcher is not owned by a std::shared_ptr;
  // - an error of AddServiceListener: not listening;
  // - an error of the scan or of onReferenceAdded: listening, and the services not
  //   yet reported are reported only by their later events.
  void start(const ReferenceCallback<T>& added, const ReferenceCallback<T>& removed) {
    onReferenceAdded = added;
    onReferenceRemoved = removed;
    if (listenerToken) {
      return;
    }
    bundleContext = getFrameworkBundleContext();
    std::weak_ptr<ServiceReferenceWatcherImpl> self = this->shared_from_this();
    const std::string filter = "(objectclass=" + interfaceId<T>() + ")";
    listenerToken = bundleContext.AddServiceListener(
        [self](const cppmicroservices::ServiceEvent& event) {
          if (const auto watcher = self.lock()) {
            watcher->handleServiceEvent(event);
          }
        },
        filter);
    Probe::listenerRegistered();
    active = true;
    for (cppmicroservices::ServiceReference<T>& reference : bundleContext.template GetServiceReferences<T>()) {
      onReferenceAdded(reference);
    }
  }

  // ServiceReferenceWatcherImpl::stop
  //
  // Stops listening, then reports every service that still exists through
  // onReferenceRemoved (skipped when it is unset). Remembers nothing: every call
  // lists the services anew, so a second stop reports them again. A watcher that
  // never obtained a context (or whose context is no longer valid) does nothing.
  // Lets no exception escape: one raised by the framework or a callback ends the
  // reports silently.
  void stop() noexcept {
    active = false;
    Probe::deactivated();
    if (!bundleContext) {
      return;
    }
    try {
      if (listenerToken) {
        bundleContext.RemoveListener(std::move(listenerToken));
      }
      for (cppmicroservices::ServiceReference<T>& reference : bundleContext.template GetServiceReferences<T>()) {
        if (onReferenceRemoved) {
          onReferenceRemoved(reference);
        }
      }
    } catch (...) {
      // Stopping reports what it can; there is nobody to report a failure to.
    }
  }

 private:
  // Dispatches one event of the listener, on the framework's delivering thread.
  // Errors of the conversion or of a callback reach the framework's delivery.
  void handleServiceEvent(const cppmicroservices::ServiceEvent& event) {
    if (!active) {
      return;
    }
    cppmicroservices::ServiceReference<T> reference = event.GetServiceReference<T>();
    switch (event.GetType()) {
      case cppmicroservices::ServiceEvent::SERVICE_REGISTERED:
        onReferenceAdded(reference);
        break;
      case cppmicroservices::ServiceEvent::SERVICE_UNREGISTERING:
        onReferenceRemoved(reference);
        break;
      default:  // SERVICE_MODIFIED, SERVICE_MODIFIED_ENDMATCH: nothing to report
        break;
    }
  }

  std::atomic<bool> active{false};                // gates event delivery
  ReferenceCallback<T> onReferenceAdded;          // written by start only
  ReferenceCallback<T> onReferenceRemoved;        // written by start only
  cppmicroservices::BundleContext bundleContext;  // written by start only; stop keeps it
  cppmicroservices::ListenerToken listenerToken;  // valid exactly while the listener is registered
};

// connector::us_common::ServiceReferenceWatcher<T>
//
// Owns one watcher, created at construction and never shared with another handle.
// Destroying the handle stops the watcher, with its removal reports, before
// releasing it.
template <class T>
class ServiceReferenceWatcher {
 public:
  ServiceReferenceWatcher() : watcher(std::make_shared<ServiceReferenceWatcherImpl<T>>()) {}
  ServiceReferenceWatcher(const ServiceReferenceWatcher&) = delete;
  ServiceReferenceWatcher& operator=(const ServiceReferenceWatcher&) = delete;
  ~ServiceReferenceWatcher() { watcher->stop(); }

  void start(const ReferenceCallback<T>& added, const ReferenceCallback<T>& removed) { watcher->start(added, removed); }
  void stop() noexcept { watcher->stop(); }

 private:
  std::shared_ptr<ServiceReferenceWatcherImpl<T>> watcher;
};

// connector::us_common::startWatching
//
// Starts `watcher` with reference callbacks that resolve each reported reference
// with their own copy of the framework's bundle context and pass the service
// object to `onServiceAdded` or `onServiceRemoved`.
// Throws std::runtime_error "Invalid CppMicroServices framework" before touching
// the watcher when the process has no framework; otherwise the errors of start.
template <class T>
void startWatching(ServiceReferenceWatcher<T>& watcher, const ObjectCallback<T>& onServiceAdded,
                   const ObjectCallback<T>& onServiceRemoved) {
  const cppmicroservices::BundleContext context = getFrameworkBundleContext();
  const ReferenceCallback<T> onReferenceRemoved = makeReferenceCallback<T>(context, onServiceRemoved);
  const ReferenceCallback<T> onReferenceAdded = makeReferenceCallback<T>(context, onServiceAdded);
  watcher.start(onReferenceAdded, onReferenceRemoved);
}

}  // namespace connector::us_common
