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
//   4. `spareFailureCells`, kept failure cells of waiting requests, built before
//      the tracker holder so that the requests its teardown ends can give their
//      cells back.
//   5. `factoryTracker`, the factory tracker holder. Its teardown stops the
//      watcher (every factory service still registered is reported as removed,
//      which fails the waiting requests; a framework stop being handled on its
//      shutdown thread is waited for), then destroys the tracker (which fails
//      the requests that remain). Both happen on the unloading thread.
#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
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

// Failure cells that waiting requests took and did not use. A waiting request
// holds a cell from the moment it waits, so that failing it (clearing, unloading)
// needs no memory; one that is served gives its cell back here, and the next
// waiting request takes it instead of allocating one. At most `capacity` cells
// are kept, in storage of the object's own: a burst of waiting requests leaves no
// more than that behind (the cells beyond it are freed as they come back, so the
// heap the burst took is given back), and keeping a cell never allocates. A
// steady flow of up to `capacity` requests waiting at once allocates no cell.
class SpareFailureCells {
 public:
  using Cell = std::unique_ptr<std::exception_ptr>;
  static constexpr std::size_t capacity = 16384;

  // A kept cell, or a new one (std::bad_alloc when there is no memory).
  Cell take() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (kept != 0) {
        return std::move(cells[--kept]);
      }
    }
    return std::make_unique<std::exception_ptr>();
  }

  // Keeps `cell`, or, with `capacity` cells kept, lets it be freed (as the
  // argument goes, after the lock). Needs no memory.
  void giveBack(Cell cell) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    if (kept != capacity) {
      cells[kept++] = std::move(cell);
    }
  }

 private:
  std::mutex mutex;  // guards cells and kept; nothing is called while it is held, so it ranks below every lock
  std::array<Cell, capacity> cells{};  // cells[0, kept) are kept
  std::size_t kept = 0;
};
SpareFailureCells spareFailureCells;

us_common::MicroServiceFactoryWrapper<Factory> factoryTracker;

// A request made while a factory is known: served on the requesting thread, with
// no lock of the library held, before the call returns. The registry is made
// first, with the factory that withService lends; its future is then born
// resolved (foundation::spf::makeReadyFuture), which is the state a promise's
// getFuture and setValue would leave, made without their locks and references:
// until the future is returned nobody else can reach the state, and no
// continuation can be attached to it. An error of createRegistry becomes the
// future's, in a state failed the way a promise fails it. Without memory for
// the state or a cell the request throws std::bad_alloc to its caller, before
// anybody holds its future.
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
    const auto state = foundation::spf::detail::makeState<RegistryPtr>();
    auto cell = std::make_unique<std::exception_ptr>(std::move(error));
    foundation::spf::Future<RegistryPtr> failed = state->getFuture();
    state->setException(std::move(cell));
    return failed;
  }

 private:
  RegistryPtr registry;
  std::exception_ptr error;  // what createRegistry threw
};

// The registry-creation callable of a waiting request: it turns the factory into
// the request's registry and resolves the request's exported state with it, once.
// It is attached to the request's factory future and runs, with no lock of the
// library held, on the thread that resolves it. Destroyed without having
// resolved the state, it fails it with "Promise destroyed before it provided a
// value.".
//
// Failing a waiting request needs no memory: it holds a cell for the error from
// the moment it waits (waitWithCell), and the broken-promise error exists before
// it (the library's own). Running out of memory while creating or storing the
// registry therefore still answers the request, with std::bad_alloc, and the
// callable's destruction (inside a continuation's, which must not throw) never
// allocates.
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

  RegistryCreation() : state(foundation::spf::detail::makeState<RegistryPtr>()) {}
  RegistryCreation(RegistryCreation&&) noexcept = default;
  RegistryCreation& operator=(RegistryCreation&&) = delete;
  RegistryCreation(const RegistryCreation&) = delete;
  RegistryCreation& operator=(const RegistryCreation&) = delete;
  // Unresolved, fails the state with the broken-promise error, in its cell. With
  // no cell it is a request that found no memory for one: its future has gone
  // with the call that threw, and nobody can see the state.
  // Resolved, but by a resolution that an error ended before it woke the waiters
  // (a consumer's continuation that ran out of memory storing its own result), it
  // wakes them, as a promise's going does; that allocates nothing.
  ~RegistryCreation() {
    if (state && !resolved) {
      if (state->isResolved()) {
        state->abandon();
      } else if (failureCell) {
        *failureCell = connector::detail::brokenPromiseError();
        try {
          state->setException(std::move(failureCell));
        } catch (...) {
          // Resolved by nobody but this callable: cannot happen.
        }
      }
    }
    if (failureCell) {
      spareFailureCells.giveBack(std::move(failureCell));
    }
  }

  // The request's future (once).
  foundation::spf::Future<RegistryPtr> getFuture() { return state->getFuture(); }

  // A thread that ends inside createRegistry (pthread_exit, or a cancellation) is
  // let go: its unwinding passes, and the callable's destruction on the way fails
  // the request with the broken-promise error. Swallowing it would abort.
  void operator()(connector::detail::Future<FactoryPtr>& factoryFuture) {
    try {
      const FactoryPtr factory = factoryFuture.get();  // the tracker resolves only with a factory
      create(*factory);
    } catch (...) {
      fail();
    }
  }

  // Takes the cell a waiting request holds. Throws std::bad_alloc.
  void waitWithCell() { failureCell = spareFailureCells.take(); }

 private:
  void create(Factory& factory) {
    RegistryPtr registry = factory.createRegistry();
    state->setValue(std::move(registry));
    resolved = true;
  }

  // With the exception being handled, in the request's cell. One that is no C++
  // exception (a thread's unwinding: pthread_exit, or a cancellation) goes on at
  // once.
  void fail() {
    std::exception_ptr error = std::current_exception();
    if (!error) {
      throw;
    }
    if (!failureCell) {
      failureCell = std::make_unique<std::exception_ptr>();
    }
    *failureCell = std::move(error);
    state->setException(std::move(failureCell));
    resolved = true;
  }

  std::shared_ptr<ExportedState> state;
  SpareFailureCells::Cell failureCell;  // taken by the one failure; given back if unused
  bool resolved = false;                // by this callable; then its going wakes nobody again
};

}  // namespace

foundation::spf::Future<RegistryPtr> getRequestResponseRegistry() {
  if (!factoryTracker.tracking()) {
    // Called by a continuation or a destructor that the teardown runs, after the
    // tracker is gone: answered as if no factory existed. The request waits for
    // good; no promise exists for it, so nothing fails it and a continuation
    // attached to it never runs (a consumer that asks again whenever a request
    // fails stops here), and its state goes with its last handle.
    return foundation::spf::detail::makeState<RegistryPtr>()->getFuture();
  }
  ReadyRequest ready;
  if (factoryTracker.withService([&ready](Factory& factory) { ready.serve(factory); })) {
    return ready.future();
  }
  RegistryCreation creation;
  foundation::spf::Future<RegistryPtr> result = creation.getFuture();
  creation.waitWithCell();  // before the request is queued: without memory, nothing has happened
  factoryTracker.getServiceFuture().attach(std::move(creation));
  return result;
}

namespace detail {

FactoryPtr getRequestResponseRegistryFactory() { return factoryTracker.getService(); }

void setRequestResponseRegistryFactory(const FactoryPtr& factory) { factoryTracker.setService(factory); }

}  // namespace detail
}  // namespace connector::request_response
