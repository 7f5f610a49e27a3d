// A thread that ends inside createRegistry, by pthread_exit or by a cancellation
// at a cancellation point: the unwinding passes through the library (swallowed,
// it would abort the process), and the request it was serving fails with the
// broken promise. One process per test (ctest runs each on its own): the
// library's state is process-wide.
#include <pthread.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

#include "Expect.hpp"
#include "NumberedRegistry.hpp"
#include "RunningFramework.hpp"

namespace connector::testing {
namespace {

using request_response::getRequestResponseRegistry;
using request_response::RequestResponseRegistry;
using request_response::detail::RequestResponseRegistryFactory;
using request_response::detail::setRequestResponseRegistryFactory;

enum class End { Exit, Cancel };
void PrintTo(End end, std::ostream* out) { *out << (end == End::Exit ? "pthread_exit" : "pthread_cancel"); }

// Its first createRegistry ends the calling thread (End::Cancel: it waits at a
// cancellation point, for at most kHangBound, until the test cancels it); later
// calls make registries.
class EndingFactory final : public RequestResponseRegistryFactory {
 public:
  explicit EndingFactory(End end) : end(end) {}
  std::shared_ptr<RequestResponseRegistry> createRegistry() override {
    if (calls++ == 0) {
      inside.open();
      if (end == End::Exit) {
        ::pthread_exit(nullptr);
      }
      const auto giveUp = std::chrono::steady_clock::now() + kHangBound;
      while (std::chrono::steady_clock::now() < giveUp) {
// The cancellation point: pthread_testcancel acts on the cancellation on
// this thread itself (a cancellable sleep would act on it in the
// cancellation's signal handler, which AddressSanitizer does not follow).
#if defined(__SANITIZE_ADDRESS__)
        // As before a call that never returns (pthread_exit is declared so): the
        // unwinding from here is glibc's, which AddressSanitizer does not see.
        __asan_handle_no_return();
#endif
        ::pthread_testcancel();
        std::this_thread::yield();
      }
      ADD_FAILURE() << "the thread was not cancelled";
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

class ThreadEnd : public ::testing::TestWithParam<End> {};

// The thread that installs the factory serves the waiting requests and ends
// inside the first one's createRegistry: that one fails, the rest wait (their
// promises are dropped on the way) or fail, and the library goes on serving.
TEST_P(ThreadEnd, InsideCreateRegistryOfAWaitingRequest) {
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
TEST_P(ThreadEnd, InsideCreateRegistryOfARequestServedAtOnce) {
  auto factory = std::make_shared<EndingFactory>(GetParam());
  setRequestResponseRegistryFactory(factory);
  runAndEnd(*factory, [] { getRequestResponseRegistry(); });
  EXPECT_EQ(numberOf(getRequestResponseRegistry().get()), 2);
  setRequestResponseRegistryFactory(nullptr);
}

INSTANTIATE_TEST_SUITE_P(ByExitAndCancellation, ThreadEnd, ::testing::Values(End::Exit, End::Cancel),
                         [](const ::testing::TestParamInfo<End>& info) {
                           return std::string(info.param == End::Exit ? "PthreadExit" : "PthreadCancel");
                         });

}  // namespace
}  // namespace connector::testing
