// The library's exported functions and the objects that live while it is loaded.
//
// Module-level objects, constructed at load in this order and destroyed at unload
// in reverse:
//   1. `logger`, the library's diagnostic logger. Never written to.
//   2. The factory interface id (a function-local static of the framework's
//      templates), built here, before the tracker holder, so that it is destroyed
//      after it: the watcher's stop at teardown lists the factory services by it.
//   3. The exported futures' broken-promise error (a function-local static),
//      built here for the same reason: the teardown fails each waiting
//      request with an error of its own, or, without memory for one, with it.
//   4. `teardownMark`, which records that the holder's teardown is over.
//   5. `factoryTracker`, the factory tracker holder. Its teardown stops the
//      watcher (every factory service still registered is reported as removed,
//      which fails the waiting requests; a framework stop being handled on its
//      shutdown thread is waited for), then destroys the tracker (which fails
//      the requests that remain). Both happen on the unloading thread.
#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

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

// A waiting request, as the tracker queues it (its Waiter, see
// us_common/WaitingRequests.hpp): the request's exported promise. Served with the
// factory, it turns it into the request's registry and resolves the promise with
// it, once, with no lock of the library held, on the thread that supplies the
// factory. Failed (the factory was cleared, the last factory service withdrawn,
// the watched framework stopped, the library unloaded), or destroyed before it
// tried to resolve the promise (a thread that ended inside createRegistry), it
// fails the request with a broken-promise error of the request's own
// (foundation::spf::detail::newBrokenPromiseError): a consumer that changes the
// error it caught changes no other request's. An orphaned request (its caller
// got an error of the call instead of the future: the first start's, no memory,
// its thread's end) answers nothing and createRegistry is not called for it; its
// promise, going, fails the state nobody holds, which runs nothing.
//
// Failing a waiting request needs no memory: its promise's state holds the cell
// for the error (detail::PromiseWithOwnCells), made with the state before the
// request is queued, and the shared broken-promise error, which stands in for
// the request's own when there is no memory for it, exists before it (made at
// load). Running out of memory while creating the registry therefore still
// answers the request, with std::bad_alloc, and the waiter's destruction (by the
// tracker's teardown, which must not throw) never fails for want of memory. The
// state holds the cell for the registry too: storing it allocates nothing.
//
// The request's producer end is a foundation::spf promise, with none of its
// steps taken by hand. Taking them by hand on the same state (without the
// handle's validity flag, its second reference for the resolution, and the
// repeated wake-up when a resolved promise goes) would save no allocation and
// only a few locked atomic instructions per waiter (benchmarks/count.sh counts
// them): not worth a second copy of the promise's protocol.
class WaitingRequest {
 public:
  WaitingRequest() = default;
  WaitingRequest(WaitingRequest&& other) noexcept
      : promise(std::move(other.promise)), untried(std::exchange(other.untried, false)) {}
  WaitingRequest& operator=(WaitingRequest&&) = delete;
  WaitingRequest(const WaitingRequest&) = delete;
  WaitingRequest& operator=(const WaitingRequest&) = delete;
  // An untried promise is pending (only this waiter resolves it), so failing it
  // takes its own cell. The promise's going then wakes the waiters once more,
  // which allocates nothing.
  ~WaitingRequest() {
    if (untried) {
      try {
        fail();
      } catch (...) {
        // Valid and pending: cannot happen.
      }
    }
  }

  // The request's future (once).
  foundation::spf::Future<RegistryPtr> getFuture() { return promise.getFuture(); }

  // A thread that ends inside createRegistry (pthread_exit, or a cancellation) is
  // let go: its unwinding passes, and the waiter's destruction on the way fails
  // the request. Swallowing it would abort. Once createRegistry has returned,
  // the promise is resolved with its registry (stored in the state's own cell,
  // which needs no memory) or with what it threw.
  //
  // The promise is resolved outside the handler that caught the error: resolving
  // it runs the consumers' continuations, and a thread that ends inside one of
  // them cannot unwind through a handler whose exception is still being handled
  // (the C++ runtime terminates when a frame below catches that unwinding while
  // another exception is caught).
  void serve(const FactoryPtr& factory) {
    if (!untried) {
      return;  // orphaned
    }
    std::exception_ptr error;
    RegistryPtr registry;
    try {
      registry = factory->createRegistry();  // the tracker serves only with a factory
    } catch (...) {
      error = std::current_exception();
      if (!error) {
        throw;  // no C++ exception: a thread's unwinding
      }
    }
    untried = false;
    if (!error) {
      promise.setValue(std::move(registry));
    } else {
      promise.setException(error);
    }
  }

  void fail() {
    if (std::exchange(untried, false)) {
      promise.setException(foundation::spf::detail::newBrokenPromiseError());
    }
  }

  // Under the tracker's lock: runs nothing (see the top of this class).
  void orphan() noexcept { untried = false; }

 private:
  foundation::spf::detail::PromiseWithOwnCells<RegistryPtr> promise;
  bool untried = true;  // not answered yet (nor orphaned); false once moved from
};

foundation::log::basic_diagnostic_logger<char> logger(std::string("connector::request_response"));
[[maybe_unused]] const std::string& factoryInterfaceId = us_common::interfaceId<Factory>();
[[maybe_unused]] const std::exception_ptr& exportedBrokenPromise = foundation::spf::detail::brokenPromiseError();

// Set once the tracker holder's teardown has finished: by the destructor of the
// object below, built before the holder and so destroyed right after it.
// Constant-initialised and trivially destructible: calls made after the module
// objects are gone still read it.
std::atomic<bool> teardownOver{false};
struct TeardownMark {
  TeardownMark() = default;
  TeardownMark(const TeardownMark&) = delete;
  TeardownMark& operator=(const TeardownMark&) = delete;
  ~TeardownMark() { teardownOver.store(true, std::memory_order_release); }
} teardownMark;

us_common::FactoryTrackerHandle<Factory, WaitingRequest> factoryTracker;

// A request made while a factory is known: served on the requesting thread, with
// no lock of the library held, before the call returns. The registry is made
// first, with the factory that withService lends; its future is then born
// resolved (foundation::spf::makeReadyFuture), which is the state a promise's
// getFuture and setValue would leave, made without their locks and references:
// until the future is returned nobody else can reach the state, and no
// continuation can be attached to it. The state holds the registry in its own
// cell, in its one allocation. An error of createRegistry becomes the future's,
// through a promise whose state holds the cell for it. Without memory for the
// state the request throws std::bad_alloc to its caller, before anybody holds
// its future.
class ReadyRequest {
 public:
  void serve(Factory& factory) {
    try {
      registry = factory.createRegistry();
    } catch (...) {
      error = std::current_exception();
      if (!error) {
        throw;  // no C++ exception: the thread is being cancelled or exits; let it
      }
    }
  }

  // The request's future (once).
  foundation::spf::Future<RegistryPtr> future() {
    if (!error) {
      return foundation::spf::makeReadyFuture(std::move(registry));
    }
    foundation::spf::detail::PromiseWithFailureCell<RegistryPtr> failing;
    foundation::spf::Future<RegistryPtr> failed = failing.getFuture();
    failing.setException(error);
    return failed;
  }

 private:
  RegistryPtr registry;
  std::exception_ptr error;  // what createRegistry threw
};

}  // namespace

foundation::spf::Future<RegistryPtr> getRequestResponseRegistry() {
  if (teardownOver.load(std::memory_order_acquire)) {
    // Called once the teardown is over (an exit handler or a static destructor
    // that runs after the library's objects, which are not touched any more):
    // it fails at once, as the requests the teardown failed, so that a get() on
    // it cannot hang the exit. With an error of its own, on a state made and
    // failed without a promise: the broken-promise errors a promise relies on are
    // gone with the module objects.
    const auto state = foundation::spf::detail::makeState<RegistryPtr>();
    foundation::spf::Future<RegistryPtr> failed = state->getFuture();
    state->setException(std::make_exception_ptr(std::runtime_error("Promise destroyed before it provided a value.")));
    return failed;
  }
  // Called by a continuation or a destructor that the teardown runs, after the
  // tracker is gone: answered as if no factory existed. The request waits for
  // good; no promise exists for it, so nothing fails it and a continuation
  // attached to it never runs (a consumer that asks again whenever a request
  // fails stops here), and its state goes with its last handle.
  const auto waitingForGood = [] { return foundation::spf::detail::makeState<RegistryPtr>()->getFuture(); };
  if (!factoryTracker.tracking()) {
    return waitingForGood();
  }
  ReadyRequest ready;
  if (factoryTracker.withService([&ready](Factory& factory) { ready.serve(factory); })) {
    return ready.future();
  }
  WaitingRequest waiting;  // without memory for its state, nothing has happened
  foundation::spf::Future<RegistryPtr> result = waiting.getFuture();
  // Queued, or served here; once the teardown has let go of the tracker, the
  // waiter stays here and fails its state, which nobody else holds.
  if (!factoryTracker.await(std::move(waiting))) {
    return waitingForGood();
  }
  return result;
}

namespace detail {

// Once the teardown is over, no factory is current and none is installed; the
// module objects, gone, are not touched.
FactoryPtr getRequestResponseRegistryFactory() {
  return teardownOver.load(std::memory_order_acquire) ? nullptr : factoryTracker.getService();
}

void setRequestResponseRegistryFactory(const FactoryPtr& factory) {
  if (!teardownOver.load(std::memory_order_acquire)) {
    factoryTracker.setService(factory);
  }
}

}  // namespace detail
}  // namespace connector::request_response
