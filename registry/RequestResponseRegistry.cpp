// The library's exported functions and the objects that live while it is loaded.
//
// Module-level objects, constructed at load in this order and destroyed at unload
// in reverse:
//   1. `logger`, the library's diagnostic logger. Never written to.
//   2. The factory interface id (a function-local static of the framework's
//      templates), built here, before the tracker holder, so that it is destroyed
//      after it: the watcher's stop at teardown lists the factory services by it.
//   3. The broken-promise error (a function-local static of the internal
//      futures), built here for the same reason: the teardown fails the waiting
//      requests with copies of it, allocating nothing.
//   4. `factoryTracker`, the factory tracker holder. Its teardown stops the
//      watcher (every factory service still registered is reported as removed,
//      which fails the waiting requests; a framework stop being handled on its
//      shutdown thread is waited for), then destroys the tracker (which fails
//      the requests that remain). Both happen on the unloading thread.
#include <exception>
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
[[maybe_unused]] const std::exception_ptr& brokenPromise = connector::detail::brokenPromiseError();
us_common::MicroServiceFactoryWrapper<Factory> factoryTracker;

// The registry-creation callable: it turns the factory into one request's
// registry and resolves the request's exported state with it, once. It runs with
// no lock of the library held: at once on the requesting thread when a factory is
// known (serve), or attached to the request's factory future, on the thread that
// resolves it. Destroyed without having resolved the state, it fails it with
// "Promise destroyed before it provided a value.".
//
// Failing needs no memory: the cell that holds the error is allocated with the
// callable, and the broken-promise error exists before it (the library's own).
// Running out of memory while creating or storing the registry therefore still
// answers the request, with std::bad_alloc, and the callable's destruction
// (inside a continuation's, which must not throw) never allocates.
//
// It is the request's producer end of the exported state, and takes the steps of
// foundation::spf::Promise on it (the state's getFuture, moving resolve step,
// setException and abandon), without a promise handle's extras, which nothing
// here needs: a validity flag (only a moved-from callable has no state, and it
// does nothing), a second reference to the state for each resolution (no code
// that a resolution runs can reach this callable, and `state` holds the state
// meanwhile), and the repeated wake-up when a resolved promise goes (whoever
// waits was woken by the resolution, and would find nothing new).
class RegistryCreation {
 public:
  using ExportedState = foundation::spf::detail::SharedFutureState<RegistryPtr>;

  RegistryCreation()
      : state(std::make_shared<ExportedState>()),
        failureCell((connector::detail::brokenPromiseError(), std::make_unique<std::exception_ptr>())) {}
  RegistryCreation(RegistryCreation&&) noexcept = default;
  RegistryCreation& operator=(RegistryCreation&&) = delete;
  RegistryCreation(const RegistryCreation&) = delete;
  RegistryCreation& operator=(const RegistryCreation&) = delete;
  ~RegistryCreation() {
    if (state && !resolved) {
      *failureCell = connector::detail::brokenPromiseError();
      try {
        state->setException(std::move(failureCell));
      } catch (...) {
        // Resolved by nobody but this callable: cannot happen.
      }
    }
  }

  // The request's future (once).
  foundation::spf::Future<RegistryPtr> getFuture() { return state->getFuture(); }

  void operator()(connector::detail::Future<FactoryPtr>& factoryFuture) {
    try {
      const FactoryPtr factory = factoryFuture.get();  // the tracker resolves only with a factory
      create(*factory);
    } catch (...) {
      fail();
    }
  }

  // With the factory itself, which the caller keeps alive. What escapes (only a
  // failure to store the outcome) is dropped, as the continuation drops it; the
  // state is then failed when this callable goes.
  void serve(Factory& factory) noexcept {
    try {
      try {
        create(factory);
      } catch (...) {
        fail();
      }
    } catch (...) {
    }
  }

 private:
  void create(Factory& factory) {
    RegistryPtr registry = factory.createRegistry();
    state->setValue(std::move(registry));
    resolved = true;
  }

  // With the exception being handled; allocates nothing.
  void fail() {
    *failureCell = std::current_exception();
    state->setException(std::move(failureCell));
    resolved = true;
  }

  std::shared_ptr<ExportedState> state;
  std::unique_ptr<std::exception_ptr> failureCell;  // taken by the one failure
  bool resolved = false;                            // by this callable; then its going wakes nobody again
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
  RegistryCreation creation;
  foundation::spf::Future<RegistryPtr> result = creation.getFuture();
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
