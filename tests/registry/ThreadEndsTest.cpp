// A thread that ends inside createRegistry, by pthread_exit or by a cancellation
// at a cancellation point: the unwinding passes through the library (swallowed,
// it would abort the process), and the request it was serving fails with the
// broken promise. One process per test (ctest runs each on its own): the
// library's state is process-wide.
#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <cppmicroservices/ServiceFactory.h>
#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

#include "Expect.hpp"
#include "NumberedRegistry.hpp"
#include "Outcome.hpp"
#include "RunningFramework.hpp"
#include "ThreadEnd.hpp"

namespace connector::testing {
namespace {

using request_response::getRequestResponseRegistry;
using request_response::RequestResponseRegistry;
using request_response::detail::RequestResponseRegistryFactory;
using request_response::detail::setRequestResponseRegistryFactory;

using End = ThreadEnd;

// Its first createRegistry ends the calling thread (End::Cancel: it waits at a
// cancellation point, for at most kHangBound, until the test cancels it); later
// calls make registries.
class EndingFactory final : public RequestResponseRegistryFactory {
 public:
  explicit EndingFactory(End end) : end(end) {}
  std::shared_ptr<RequestResponseRegistry> createRegistry() override {
    if (calls++ == 0) {
      inside.open();
      endThisThread(end);
    }
    return std::make_shared<NumberedRegistry>(calls);
  }
  const End end;
  int calls = 0;
  Gate inside;
};

// Runs `body` on a thread of its own, which `end` ends inside createRegistry;
// returns once it has ended.
template <class Body>
void runAndEnd(EndingFactory& factory, Body body) {
  std::thread thread([&] {
    body();
    ADD_FAILURE() << "the thread went on past createRegistry";
  });
  if (factory.end == End::Cancel) {
    ASSERT_TRUE(factory.inside.waitFor(kHangBound)) << "createRegistry was not called";
    ::pthread_cancel(thread.native_handle());
  }
  thread.join();
}

class ThreadEnds : public ::testing::TestWithParam<End> {};

// The thread that installs the factory serves the waiting requests and ends
// inside the first one's createRegistry: that one fails, the rest wait (their
// promises are dropped on the way) or fail, and the library goes on serving.
TEST_P(ThreadEnds, InsideCreateRegistryOfAWaitingRequest) {
  RunningFramework framework;
  auto first = getRequestResponseRegistry();
  auto factory = std::make_shared<EndingFactory>(GetParam());
  runAndEnd(*factory, [&] { setRequestResponseRegistryFactory(factory); });
  ASSERT_TRUE(first.waitFor(kHangBound)) << "the request was left pending";
  EXPECT_EQ(runtimeErrorOf([&] { first.get(); }), "Promise destroyed before it provided a value.");
  auto later = getRequestResponseRegistry();
  ASSERT_TRUE(later.isReady()) << "the factory is current: a request is served at once";
  EXPECT_EQ(numberOf(later.get()), 2);
  setRequestResponseRegistryFactory(nullptr);
}

// A request made while the factory is known, on a thread that ends inside its
// createRegistry: the thread ends, the process goes on.
TEST_P(ThreadEnds, InsideCreateRegistryOfARequestServedAtOnce) {
  auto factory = std::make_shared<EndingFactory>(GetParam());
  setRequestResponseRegistryFactory(factory);
  runAndEnd(*factory, [] { getRequestResponseRegistry(); });
  EXPECT_EQ(numberOf(getRequestResponseRegistry().get()), 2);
  setRequestResponseRegistryFactory(nullptr);
}

// A factory service whose first GetService yields nothing (it is passed over),
// and whose second ends the calling thread (End::Cancel: it waits at a
// cancellation point until the test cancels it).
class EndingFactoryService final : public cppmicroservices::ServiceFactory {
 public:
  explicit EndingFactoryService(End end) : end(end) {}
  cppmicroservices::InterfaceMapConstPtr GetService(const cppmicroservices::Bundle&,
                                                    const cppmicroservices::ServiceRegistrationBase&) override {
    const int call = gets++;
    if (call == 0) {
      throw std::runtime_error("not yet");
    }
    if (call == 1) {
      inside.open();
      endThisThread(end);
    }
    return nullptr;
  }
  void UngetService(const cppmicroservices::Bundle&, const cppmicroservices::ServiceRegistrationBase&,
                    const cppmicroservices::InterfaceMapConstPtr&) override {}
  const End end;
  std::atomic<int> gets{0};
  Gate inside;
};

class CountingFactory final : public RequestResponseRegistryFactory {
 public:
  std::shared_ptr<RequestResponseRegistry> createRegistry() override {
    return std::make_shared<NumberedRegistry>(++calls);
  }
  std::atomic<int> calls{0};
};

// A request whose thread ends inside the GetService that its own request tries
// again (a registered factory service passed over before): the request is gone
// with its thread, and a factory installed later makes no registry for it.
TEST_P(ThreadEnds, InsideGetServiceOfARequestThatTriesAPassedOverServiceAgain) {
  RunningFramework framework;
  auto first = getRequestResponseRegistry();  // starts the run; nothing registered
  auto service = std::make_shared<EndingFactoryService>(GetParam());
  auto registration = framework.context().RegisterService<RequestResponseRegistryFactory>(
      cppmicroservices::ToFactory(service));  // its GetService yields nothing: passed over
  ASSERT_EQ(service->gets.load(), 1);
  ASSERT_FALSE(first.isReady());
  std::thread ending([] {
    getRequestResponseRegistry();  // tries the passed-over service again, on this thread
    ADD_FAILURE() << "the thread went on past GetService";
  });
  if (GetParam() == End::Cancel) {
    ASSERT_TRUE(service->inside.waitFor(kHangBound)) << "GetService was not called again";
    ::pthread_cancel(ending.native_handle());
  }
  ending.join();
  ASSERT_EQ(service->gets.load(), 2);
  const auto factory = std::make_shared<CountingFactory>();
  setRequestResponseRegistryFactory(factory);
  ASSERT_TRUE(first.isReady());
  EXPECT_EQ(numberOf(first.get()), 1);
  EXPECT_EQ(factory->calls.load(), 1) << "a registry was made for the request whose thread ended";
  setRequestResponseRegistryFactory(nullptr);
  registration.Unregister();
}

INSTANTIATE_TEST_SUITE_P(ByExitAndCancellation, ThreadEnds, ::testing::Values(End::Exit, End::Cancel),
                         [](const ::testing::TestParamInfo<End>& info) {
                           return std::string(info.param == End::Exit ? "PthreadExit" : "PthreadCancel");
                         });

// How a waiting request comes to fail while a consumer's continuation on it ends
// its thread. (Not the failures that the framework delivers, a withdrawal or a
// stop: the framework catches whatever its listeners throw, and an ending
// thread's unwinding caught so aborts the process, whatever the library does.)
enum class Failing { Clear, CreateRegistryThrew };

const char* nameOf(Failing failing) {
  switch (failing) {
    case Failing::Clear:
      return "Clear";
    case Failing::CreateRegistryThrew:
      return "CreateRegistryThrew";
  }
  return "?";
}

// Its first createRegistry throws; later ones make registries.
class ThrowingOnceFactory final : public RequestResponseRegistryFactory {
 public:
  std::shared_ptr<RequestResponseRegistry> createRegistry() override {
    if (calls++ == 0) {
      throw std::runtime_error("no registry this time");
    }
    return std::make_shared<NumberedRegistry>(calls);
  }
  std::atomic<int> calls{0};
};

class ContinuationEndsItsThread : public ::testing::TestWithParam<std::tuple<Failing, End>> {};

// Two requests wait; the first one's consumer continuation ends the thread that
// fails it. The thread ends, the process lives, the second request of the same
// batch is answered, and the library goes on serving.
TEST_P(ContinuationEndsItsThread, WhileItsRequestFails) {
  const Failing failing = std::get<0>(GetParam());
  const End end = std::get<1>(GetParam());
  RunningFramework framework;

  std::atomic<pthread_t> endingThread{};
  Gate inside;
  auto first = getRequestResponseRegistry().then([&](auto&) {
    endingThread = ::pthread_self();
    inside.open();
    endThisThread(end);
  });
  auto second = getRequestResponseRegistry();
  ASSERT_FALSE(second.isReady()) << "the requests must wait";

  const auto throwing = std::make_shared<ThrowingOnceFactory>();
  Gate acted;
  std::thread acting([&] {
    switch (failing) {
      case Failing::Clear:
        setRequestResponseRegistryFactory(nullptr);
        break;
      case Failing::CreateRegistryThrew:
        setRequestResponseRegistryFactory(throwing);
        break;
    }
    acted.open();
  });
  if (!inside.waitFor(kHangBound)) {
    failAsHung("the first request's continuation did not run");
  }
  if (end == End::Cancel) {
    ::pthread_cancel(endingThread.load());
  }
  const bool answered = second.waitFor(kHangBound);
  acting.join();
  ASSERT_TRUE(answered) << "the rest of the batch was left waiting";
  // The ending thread leaves the rest of its batch to its unwinding, which fails it.
  EXPECT_EQ(servedOrError(second), "Promise destroyed before it provided a value.");
  EXPECT_FALSE(acted.isOpen()) << "the thread went on past the continuation that ended it";
  if (failing == Failing::CreateRegistryThrew) {
    EXPECT_EQ(throwing->calls.load(), 1);
  }

  const auto serving = std::make_shared<ThrowingOnceFactory>();
  serving->calls = 1;
  setRequestResponseRegistryFactory(serving);
  auto later = getRequestResponseRegistry();
  ASSERT_TRUE(later.isReady());
  EXPECT_EQ(numberOf(later.get()), 2);
  setRequestResponseRegistryFactory(nullptr);
}

INSTANTIATE_TEST_SUITE_P(OnTheLibrarysFailingPaths, ContinuationEndsItsThread,
                         ::testing::Combine(::testing::Values(Failing::Clear, Failing::CreateRegistryThrew),
                                            ::testing::Values(End::Exit, End::Cancel)),
                         [](const ::testing::TestParamInfo<std::tuple<Failing, End>>& info) {
                           return std::string(nameOf(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) == End::Exit ? "PthreadExit" : "PthreadCancel");
                         });

}  // namespace
}  // namespace connector::testing
