// Failing a request needs no memory but its error's own (which gives way to a
// shared error without it), and waiting requests make no failure cell of their
// own: the state of a waiting request's exported future holds the
// cells for its error and its registry in its one allocation (a
// detail::PromiseWithOwnCells), as a ready request's state holds its registry.
// What each request allocates is counted too. Counted through this executable's operator new,
// which every module of the process allocates through: the blocks, and the
// blocks of a failure cell's size, made on the test's thread.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/spf/Future.hpp>

#include "Expect.hpp"
#include "NumberedRegistry.hpp"
#include "Outcome.hpp"
#include "ReplacedOperatorNew.hpp"
#include "RunningFramework.hpp"

namespace {

thread_local bool counting = false;
thread_local long blocks = 0;        // while counting
thread_local long cellSized = 0;     // blocks of a failure cell's size, while counting
std::atomic<long> anyAllocation{0};  // every block, to see that this operator new is the one in use

}  // namespace

// Counts every allocation of either form (the tracker's holders are aligned ones);
// fails none.
bool connector::testing::replaced_new::failsAllocation(Form /*form*/, std::size_t size) {
  anyAllocation.fetch_add(1, std::memory_order_relaxed);
  if (counting) {
    ++blocks;
    if (size == sizeof(std::exception_ptr)) {
      ++cellSized;
    }
  }
  return false;
}

namespace connector::testing {
namespace {

namespace rr = request_response;
using RegistryFuture = foundation::spf::Future<std::shared_ptr<rr::RequestResponseRegistry>>;
using Value = std::shared_ptr<int>;

struct Counted {
  long blocks = 0;
  long cellSized = 0;
};

// What `step` allocates on this thread.
Counted countedDuring(const std::function<void()>& step) {
  blocks = 0;
  cellSized = 0;
  counting = true;
  step();
  counting = false;
  return {blocks, cellSized};
}

bool operatorNewIsThisTests() {
  const long before = anyAllocation.load();
  ::operator delete(::operator new(1));
  return anyAllocation.load() != before;
}

struct NoRegistry final : rr::detail::RequestResponseRegistryFactory {
  std::shared_ptr<rr::RequestResponseRegistry> createRegistry() override { return nullptr; }
};

std::vector<RegistryFuture> waitingRequests(std::size_t count) {
  std::vector<RegistryFuture> futures;
  futures.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    futures.push_back(rr::getRequestResponseRegistry());
  }
  return futures;
}

// Clearing the factory fails every waiting request, however many wait,
// allocating only each request's own error (one block: its message) and no
// cell.
TEST(FailureCell, FailingWaitingRequestsAllocatesOnlyTheirErrors) {
  if (!operatorNewIsThisTests()) {
    GTEST_SKIP() << "operator new is not this test's (valgrind replaces it): nothing can be counted";
  }
  RunningFramework framework;
  rr::detail::setRequestResponseRegistryFactory(nullptr);
  for (const std::size_t waiting : {std::size_t{1}, std::size_t{3}, std::size_t{20000}}) {
    SCOPED_TRACE(std::to_string(waiting) + " waiting");
    std::vector<RegistryFuture> futures = waitingRequests(waiting);
    const Counted clearing = countedDuring([] { rr::detail::setRequestResponseRegistryFactory(nullptr); });
    EXPECT_EQ(clearing.blocks, static_cast<long>(waiting)) << "per waiting request: its error's message";
    EXPECT_EQ(clearing.cellSized, 0) << "failing a waiting request made a cell";
    std::size_t broken = 0;
    for (RegistryFuture& future : futures) {
      broken += servedOrError(future) == kBroken ? 1 : 0;
    }
    EXPECT_EQ(broken, waiting) << "not every waiting request failed with the broken promise";
  }
}

// Waiting requests, served or failed, make no block of a failure cell's size,
// also beyond the 16 384 cells a bounded cache could keep.
TEST(FailureCell, WaitingRequestsMakeNoCellOfTheirOwn) {
  if (!operatorNewIsThisTests()) {
    GTEST_SKIP() << "operator new is not this test's (valgrind replaces it): nothing can be counted";
  }
  RunningFramework framework;
  const auto factory = std::make_shared<NoRegistry>();
  {  // the watcher is started, first-use allocations are made
    std::vector<RegistryFuture> first = waitingRequests(1);
    rr::detail::setRequestResponseRegistryFactory(factory);
    rr::detail::setRequestResponseRegistryFactory(nullptr);
  }
  ASSERT_EQ(countedDuring([] { ::operator delete(::operator new(sizeof(std::exception_ptr))); }).cellSized, 1)
      << "a cell is not counted";
  for (const bool served : {true, false}) {
    for (const std::size_t waiting : {std::size_t{1}, std::size_t{20000}}) {
      SCOPED_TRACE(std::to_string(waiting) + (served ? " waiting, served" : " waiting, failed"));
      const Counted counted = countedDuring([&] {
        std::vector<RegistryFuture> futures = waitingRequests(waiting);
        rr::detail::setRequestResponseRegistryFactory(served ? factory : nullptr);
        for (RegistryFuture& future : futures) {
          EXPECT_EQ(servedOrError(future), served ? "served" : kBroken);
        }
        rr::detail::setRequestResponseRegistryFactory(nullptr);
      });
      EXPECT_EQ(counted.cellSized, 0) << "blocks of a failure cell's size";
    }
  }
}

struct MakesRegistries final : rr::detail::RequestResponseRegistryFactory {
  std::shared_ptr<rr::RequestResponseRegistry> createRegistry() override {
    auto registry = std::make_shared<NumberedRegistry>(1);
    lastMade = registry;
    return registry;
  }
  std::weak_ptr<rr::RequestResponseRegistry> lastMade;
};

// What a request allocates, its consumer's get() and its handle's end included:
// a ready request and a waiting one each its state (which holds the registry in
// its own cell) and the registry. Nothing else (a waiting request is queued as
// its exported promise, in storage the queue keeps), and nothing is left behind.
TEST(RequestAllocations, TheStateTheRegistryAndNothingElse) {
  if (!operatorNewIsThisTests()) {
    GTEST_SKIP() << "operator new is not this test's (valgrind replaces it): nothing can be counted";
  }
  RunningFramework framework;
  const auto factory = std::make_shared<MakesRegistries>();
  {  // the watcher is started, first-use allocations are made
    std::vector<RegistryFuture> first = waitingRequests(1);
    rr::detail::setRequestResponseRegistryFactory(factory);
    for (RegistryFuture& future : first) {
      future.get();
    }
  }
  {
    const Counted ready = countedDuring([] {
      RegistryFuture future = rr::getRequestResponseRegistry();
      EXPECT_NE(future.get(), nullptr);
    });
    EXPECT_EQ(ready.blocks, 2) << "a ready request: its state and the registry";
    EXPECT_TRUE(factory->lastMade.expired()) << "the ready request's registry was kept";
  }
  rr::detail::setRequestResponseRegistryFactory(nullptr);
  for (const std::size_t waiting : {std::size_t{1}, std::size_t{10}, std::size_t{1000}}) {
    SCOPED_TRACE(std::to_string(waiting) + " waiting");
    std::vector<RegistryFuture> futures;
    futures.reserve(waiting);
    auto serveABatch = [&] {
      for (std::size_t i = 0; i < waiting; ++i) {
        futures.push_back(rr::getRequestResponseRegistry());
      }
      rr::detail::setRequestResponseRegistryFactory(factory);
      for (RegistryFuture& future : futures) {
        EXPECT_NE(future.get(), nullptr);
      }
      futures.clear();
      rr::detail::setRequestResponseRegistryFactory(nullptr);
    };
    serveABatch();  // the tracker's queue grows to the batch's size and keeps its storage
    const Counted served = countedDuring(serveABatch);
    EXPECT_EQ(served.blocks, static_cast<long>(2 * waiting)) << "per waiter: its exported state and the registry";
    EXPECT_TRUE(factory->lastMade.expired()) << "a waiting request's registry was kept";
  }
}

// The exported future's states that hold their value in their own cell, made by
// the future's own code: a promise with its own cells, a state born ready, and
// the result state of then(). Each step's blocks, the value made beforehand.
TEST(RequestAllocations, StatesThatHoldTheirValueInTheirOwnCell) {
  if (!operatorNewIsThisTests()) {
    GTEST_SKIP() << "operator new is not this test's (valgrind replaces it): nothing can be counted";
  }
  using OwnCells = foundation::spf::detail::PromiseWithOwnCells<Value>;
  { const OwnCells first; }  // the broken-promise error exists: it is made once per module
  struct Case {
    const char* what;
    std::function<void(Value&)> steps;
    long blocks;
  };
  const std::vector<Case> cases = {
      {"a promise with its own cells, fulfilled, got, gone",
       [](Value& value) {
         OwnCells promise;
         foundation::spf::Future<Value> future = promise.getFuture();
         promise.setValue(std::move(value));
         EXPECT_EQ(*future.get(), 1);
       },
       1},
      {"a promise with its own cells, failed, gone",
       [](Value& value) {
         value.reset();
         foundation::spf::Future<Value> future = [] {
           OwnCells promise;
           return promise.getFuture();
         }();
         EXPECT_THROW(future.get(), std::runtime_error);  // the broken promise's, made for this state
       },
       2},  // the state, the error's message
      {"a state born ready, got, gone",
       [](Value& value) { EXPECT_EQ(*foundation::spf::makeReadyFuture(std::move(value)).get(), 1); }, 1},
      {"then() returning a value on a pending state, resolved, its result got",
       [](Value& value) {
         OwnCells promise;
         foundation::spf::Future<int> next =
             promise.getFuture().then([](foundation::spf::Future<Value>& resolved) { return *resolved.get() + 1; });
         const long before = blocks;
         promise.setValue(std::move(value));
         EXPECT_EQ(blocks, before) << "the resolution stored the continuation's value in a block of its own";
         EXPECT_EQ(next.get(), 2);
       },
       3},  // the promise's state, the continuation, the result state
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value value = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = value;
    const Counted counted = countedDuring([&] { c.steps(value); });
    EXPECT_EQ(counted.blocks, c.blocks);
    EXPECT_TRUE(watch.expired()) << "the value was kept";
  }
}

// The exported promise: with its own cell, it is made in one block and fails
// with none but its error's own (a broken promise's message); a plain promise's
// failure allocates the cell too.
TEST(FailureCell, APromiseWithItsOwnCellFailsWithoutACell) {
  if (!operatorNewIsThisTests()) {
    GTEST_SKIP() << "operator new is not this test's (valgrind replaces it): nothing can be counted";
  }
  // One promise of either kind, behind the steps the failures take.
  struct Held {
    std::function<void()> setException;
    std::function<void()> destroy;
  };
  struct Failure {
    const char* what;
    std::function<void(Held&)> fail;
    std::string error;
    long errorBlocks;  // what making the error itself allocates
  };
  const std::runtime_error error("no luck");  // made here: its message is a block of its own
  const std::vector<Failure> failures = {
      {"setException()",
       [&error](Held& promise) {
         try {
           throw error;
         } catch (...) {
           promise.setException();
         }
       },
       "no luck", 0},
      {"destroyed unresolved", [](Held& promise) { promise.destroy(); }, kBroken, 1},
  };
  auto check = [&failures](auto made, bool ownCell) {
    using Promise = typename decltype(made)::element_type;
    for (const Failure& failure : failures) {
      SCOPED_TRACE(std::string(ownCell ? "own cell, " : "plain, ") + failure.what);
      std::unique_ptr<Promise> promise = std::make_unique<Promise>();
      promise.reset();  // the broken-promise error exists: it is made once per module
      const Counted making = countedDuring([&] { promise = std::make_unique<Promise>(); });
      EXPECT_EQ(making.blocks, 2) << "the promise handle and its state, one block each";
      foundation::spf::Future<Value> future = promise->getFuture();
      Held held{[&promise] { promise->setException(); }, [&promise] { promise.reset(); }};
      const Counted failing = countedDuring([&] { failure.fail(held); });
      EXPECT_EQ(failing.blocks, failure.errorBlocks + (ownCell ? 0 : 1))
          << "a plain state allocates its error's cell; a broken promise's error is made for this state";
      EXPECT_EQ(failing.cellSized, ownCell ? 0 : 1);
      EXPECT_EQ(servedOrError(future), failure.error);
    }
  };
  check(std::unique_ptr<foundation::spf::detail::PromiseWithFailureCell<Value>>(), true);
  check(std::unique_ptr<foundation::spf::Promise<Value>>(), false);
}

}  // namespace
}  // namespace connector::testing
