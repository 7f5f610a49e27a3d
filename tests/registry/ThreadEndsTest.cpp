// A thread that ends inside createRegistry, by pthread_exit or by a cancellation
// at a cancellation point: the unwinding passes through the library (swallowed,
// it would abort the process), and the request it was serving fails with the
// broken promise. One process per test (ctest runs each on its own): the
// library's state is process-wide.
#include <pthread.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

#include "Expect.hpp"
#include "NumberedRegistry.hpp"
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

INSTANTIATE_TEST_SUITE_P(ByExitAndCancellation, ThreadEnds, ::testing::Values(End::Exit, End::Cancel),
                         [](const ::testing::TestParamInfo<End>& info) {
                           return std::string(info.param == End::Exit ? "PthreadExit" : "PthreadCancel");
                         });

}  // namespace
}  // namespace connector::testing
