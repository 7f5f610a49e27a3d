// The library's exported functions and the objects that live while it is loaded.
//
// Module-level objects, constructed at load in this order and destroyed at unload
// in reverse:
//   1. `logger`, the library's diagnostic logger. Never written to.
//   2. The factory interface id (a function-local static of the framework's
//      templates), built here, before the tracker holder, so that it is destroyed
//      after it: the watcher's stop at teardown lists the factory services by it.
//   3. `factoryTracker`, the factory tracker holder. Its teardown stops the
//      watcher (every factory service still registered is reported as removed,
//      which fails the waiting requests), then destroys the tracker (which fails
//      the requests that remain). Both happen on the unloading thread.
#include <memory>
#include <string>
#include <utility>

#include <connector/detail/Future.hpp>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <connector/us_common/FrameworkAccess.hpp>
#include <connector/us_common/MicroServiceFactoryWrapper.hpp>
#include <foundation/log/DiagnosticLogger.hpp>
#include <foundation/spf/Future.hpp>

namespace connector::request_response {
namespace {

using Factory = detail::RequestResponseRegistryFactory;
using FactoryPtr = std::shared_ptr<Factory>;
using RegistryPtr = std::shared_ptr<RequestResponseRegistry>;

foundation::log::basic_diagnostic_logger<char> logger(std::string("connector::request_response"));
[[maybe_unused]] const std::string& factoryInterfaceId = us_common::interfaceId<Factory>();
us_common::MicroServiceFactoryWrapper<Factory> factoryTracker;

// The registry-creation callable: it turns the factory into one request's
// registry. It runs once, with no lock of the library held: at once on the
// requesting thread when a factory is known (serve), or attached to the request's
// factory future, on the thread that resolves it. Destroyed without having run, it
// fails the request through its promise.
class RegistryCreation {
 public:
  explicit RegistryCreation(foundation::spf::Promise<RegistryPtr>&& promise) : promise(std::move(promise)) {}

  void operator()(connector::detail::Future<FactoryPtr>& factoryFuture) {
    try {
      const FactoryPtr factory = factoryFuture.get();  // the tracker resolves only with a factory
      create(*factory);
    } catch (...) {
      promise.setException();
    }
  }

  // With the factory itself, which the caller keeps alive. What escapes (only a
  // failure to store the outcome) is dropped, as the continuation drops it; the
  // promise then fails the request when it goes.
  void serve(Factory& factory) noexcept {
    try {
      try {
        create(factory);
      } catch (...) {
        promise.setException();
      }
    } catch (...) {
    }
  }

 private:
  void create(Factory& factory) {
    RegistryPtr registry = factory.createRegistry();
    promise.setValue(std::move(registry));
  }

  foundation::spf::Promise<RegistryPtr> promise;
};

}  // namespace

// A request made while a factory is known is served on this thread before the
// call returns, with no future of the factory: the same steps as the continuation
// that a ready factory future would run at once.
foundation::spf::Future<RegistryPtr> getRequestResponseRegistry() {
  if (!factoryTracker.tracking()) {
    // Called by a continuation or a destructor that the teardown runs, after the
    // tracker is gone: answered as if no factory existed. The request waits for
    // good; no promise exists for it, so nothing fails it and a continuation
    // attached to it never runs (a consumer that asks again whenever a request
    // fails stops here), and its state goes with its last handle.
    return std::make_shared<foundation::spf::detail::SharedFutureState<RegistryPtr>>()->getFuture();
  }
  foundation::spf::Promise<RegistryPtr> promise;
  foundation::spf::Future<RegistryPtr> result = promise.getFuture();
  RegistryCreation creation(std::move(promise));
  if (!factoryTracker.withService([&creation](Factory& factory) { creation.serve(factory); })) {
    factoryTracker.getServiceFuture().attach(std::move(creation));
  }
  return result;
}

namespace detail {

FactoryPtr getRequestResponseRegistryFactory() { return factoryTracker.getService(); }

void setRequestResponseRegistryFactory(const FactoryPtr& factory) { factoryTracker.setService(factory); }

}  // namespace detail
}  // namespace connector::request_response
