// connector::us_common::MicroServiceFactoryWrapperImpl<T> (the tracker) and its
// owning handle MicroServiceFactoryWrapper<T>.
//
// The tracker keeps the current service object of interface T and hands out
// futures of it. A request made while a service is known gets a resolved future;
// otherwise it waits, in request order, until a service is supplied directly
// (setService) or by the framework through the watcher. The first request that
// has to wait starts the watcher.
//
// Threads. Every operation may be called from any thread, in any order. Waiting
// requests are resolved (or, for an empty service, failed) on the thread that
// supplies the service, inside that call, oldest first; the continuations
// attached to them run there too.
//
// Lock order: `mutex` is taken first; under it the tracker may take a shared
// future state's mutex (building a ready future, or the future of a new promise).
// It is never held while starting the watcher, while resolving or dropping
// waiting promises (and so while continuations run), while releasing a previous
// service, or while the watcher stops; callbacks, continuations and a service's
// destructor may therefore call the tracker again.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <connector/detail/Promise.hpp>
#include <connector/us_common/FrameworkAccess.hpp>
#include <connector/us_common/ServiceReferenceWatcher.hpp>

namespace connector::us_common {

template <class T>
class MicroServiceFactoryWrapperImpl : public std::enable_shared_from_this<MicroServiceFactoryWrapperImpl<T>> {
 public:
  using ServiceFuture = connector::detail::Future<std::shared_ptr<T>>;
  using ServicePromise = connector::detail::Promise<std::shared_ptr<T>>;

  MicroServiceFactoryWrapperImpl() = default;
  MicroServiceFactoryWrapperImpl(const MicroServiceFactoryWrapperImpl&) = delete;
  MicroServiceFactoryWrapperImpl& operator=(const MicroServiceFactoryWrapperImpl&) = delete;

  // Fails the requests still waiting, oldest first, on the destroying thread
  // (with "Promise destroyed before it provided a value."); the members then
  // release the service and stop the watcher, whose removal reports find the
  // tracker gone and do nothing.
  ~MicroServiceFactoryWrapperImpl() { dropInOrder(pendingPromises); }

  // MicroServiceFactoryWrapperImpl::getServiceFuture
  //
  // A valid future of the service: resolved at once when one is known; otherwise
  // the request is queued, and the first queued request starts the watcher on this
  // thread. If the framework already holds services of T, that start reports them
  // here and the returned future is already resolved.
  // Throws the errors of starting the watcher (std::runtime_error "Invalid
  // CppMicroServices framework" among them), returning no future. The watcher is
  // not started again; the queued request stays queued, and later requests wait
  // for setService.
  ServiceFuture getServiceFuture() {
    std::unique_lock<std::mutex> lock(mutex);
    if (service) {
      return connector::detail::makeReadyFuture(service);
    }
    ServicePromise promise;
    ServiceFuture future = promise.getFuture();
    pendingPromises.push_back(std::move(promise));
    const bool alreadyStarted = std::exchange(watcherStarted, true);
    lock.unlock();

    if (!alreadyStarted) {
      startWatching<T>(watcher, ServiceAdded{this->weak_from_this()}, ServiceRemoved{this->weak_from_this()});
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
  //
  // `newService` is copied before anything else happens: it may refer to an
  // object that the continuations run here change (a provider passing its own
  // member and withdrawing from inside createRegistry), and every detached request
  // is resolved with the service this call was given.
  void setService(const std::shared_ptr<T>& newService) {
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is the point, see above
    const std::shared_ptr<T> supplied = newService;
    std::shared_ptr<T> previous;  // released last: its destructor may call back
    std::vector<ServicePromise> detached;
    {
      std::lock_guard<std::mutex> lock(mutex);
      previous = std::exchange(service, supplied);
      detached.swap(pendingPromises);
    }
    if (supplied) {
      for (ServicePromise& promise : detached) {
        promise.setValue(supplied);
      }
    }
    dropInOrder(detached);
  }

  // MicroServiceFactoryWrapperImpl::getService
  //
  // The current service, or an empty pointer. Neither waits nor starts anything.
  std::shared_ptr<T> getService() {
    std::lock_guard<std::mutex> lock(mutex);
    return service;
  }

  // MicroServiceFactoryWrapperImpl::stop
  //
  // Stops the watcher. If it was started, every service of T still registered is
  // reported as removed, and each report clears the current service and fails the
  // waiting requests.
  void stop() noexcept { watcher.stop(); }

 private:
  // The object callbacks handed to the watcher. They hold the tracker weakly: a
  // report that arrives after (or while) the tracker is destroyed does nothing.
  struct ServiceAdded {
    std::weak_ptr<MicroServiceFactoryWrapperImpl> tracker;
    void operator()(const std::shared_ptr<T>& added) const {
      if (const auto strong = tracker.lock()) {
        strong->setService(added);
      }
    }
  };
  struct ServiceRemoved {
    std::weak_ptr<MicroServiceFactoryWrapperImpl> tracker;
    // Any removal clears the current service, whichever service it was.
    void operator()(const std::shared_ptr<T>&) const {
      if (const auto strong = tracker.lock()) {
        strong->setService(nullptr);
      }
    }
  };

  // Destroys the promises oldest first; an unresolved one fails its future and
  // runs its continuation here. Called without `mutex`.
  static void dropInOrder(std::vector<ServicePromise>& promises) noexcept {
    for (ServicePromise& promise : promises) {
      const ServicePromise dying(std::move(promise));
    }
    promises.clear();
  }

  // Guards service, pendingPromises and watcherStarted; see the lock order above.
  std::mutex mutex;
  ServiceReferenceWatcher<T> watcher;  // guards itself; created with the tracker, never replaced
  std::shared_ptr<T> service;          // the current service; empty when none is known
  // One promise per waiting request, oldest first; empty whenever `service` is set.
  std::vector<ServicePromise> pendingPromises;
  bool watcherStarted = false;  // set by the first request that waits; never cleared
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
    tracker->stop();
    const std::shared_ptr<MicroServiceFactoryWrapperImpl<T>> last = std::move(tracker);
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
  void stop() noexcept {
    if (tracker) {
      tracker->stop();
    }
  }

 private:
  std::shared_ptr<MicroServiceFactoryWrapperImpl<T>> tracker;
};

}  // namespace connector::us_common
