// connector::us_common::MicroServiceFactoryWrapper<T> (also named
// FactoryTrackerHandle<T>): the owning handle of a tracker (FactoryTracker.hpp).
#pragma once

#include <memory>
#include <utility>

#include <connector/detail/SharedFutureState.hpp>
#include <connector/us_common/FactoryTracker.hpp>

namespace connector::us_common {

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
template <class T, class Waiter = PromisedService<T>>
class MicroServiceFactoryWrapper {
  using Tracker = MicroServiceFactoryWrapperImpl<T, NoWatcherProbe, Waiter>;

 public:
  using ServiceFuture = typename Tracker::ServiceFuture;

  MicroServiceFactoryWrapper() : tracker(std::make_shared<Tracker>()) {}
  MicroServiceFactoryWrapper(const MicroServiceFactoryWrapper&) = delete;
  MicroServiceFactoryWrapper& operator=(const MicroServiceFactoryWrapper&) = delete;

  ~MicroServiceFactoryWrapper() {
    tracker->abandonResolutions();  // older than what stop's removal reports fail
    tracker->stop();
    const std::shared_ptr<Tracker> last = std::move(tracker);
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
  // False, with `waiter` untouched, once the handle's teardown has let go of the
  // tracker.
  bool await(Waiter&& waiter) {
    if (!tracker) {
      return false;
    }
    tracker->await(std::move(waiter));
    return true;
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
  std::shared_ptr<Tracker> tracker;
};

// The handle by what it is.
template <class T, class Waiter = PromisedService<T>>
using FactoryTrackerHandle = MicroServiceFactoryWrapper<T, Waiter>;

}  // namespace connector::us_common
