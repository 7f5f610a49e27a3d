// A consumer's chain of then() links, far longer than the stack would hold if
// each link ran inside the previous one's resolution, on a request that waits:
// the thread that supplies the factory (here with a small stack) serves it, or
// fails it, within its stack.
// One process per test (ctest runs each on its own): the library's state is
// process-wide.
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

#include "Expect.hpp"
#include "NumberedRegistry.hpp"
#include "RunningFramework.hpp"
#include "SmallStack.hpp"

namespace connector::testing {
namespace {

using request_response::getRequestResponseRegistry;
using request_response::RequestResponseRegistry;
using request_response::detail::RequestResponseRegistryFactory;
using request_response::detail::setRequestResponseRegistryFactory;
using RegistryFuture = foundation::spf::Future<std::shared_ptr<RequestResponseRegistry>>;

class Factory final : public RequestResponseRegistryFactory {
 public:
  std::shared_ptr<RequestResponseRegistry> createRegistry() override { return std::make_shared<NumberedRegistry>(5); }
};

constexpr int kLinks = 20000;

// The request's chain: the first link takes the registry's number (or -1 for an
// error), every other link adds one.
foundation::spf::Future<int> chainOn(RegistryFuture& request, std::thread::id& resolver, int& ranElsewhere) {
  auto last = request.then([&](RegistryFuture& resolved) {
    ranElsewhere += std::this_thread::get_id() != resolver ? 1 : 0;
    try {
      return numberOf(resolved.get());
    } catch (...) {
      return -1;
    }
  });
  for (int link = 1; link < kLinks; ++link) {
    last = last.then([&](foundation::spf::Future<int>& resolved) {
      ranElsewhere += std::this_thread::get_id() != resolver ? 1 : 0;
      return resolved.get() + 1;
    });
  }
  return last;
}

TEST(ConsumerChain, ServedAndFailedWithinTheSupplyingThreadsStack) {
  RunningFramework framework;
  for (const bool serve : {true, false}) {
    SCOPED_TRACE(serve ? "served" : "failed");
    RegistryFuture request = getRequestResponseRegistry();
    ASSERT_FALSE(request.isReady());
    std::thread::id resolver;
    int ranElsewhere = 0;
    auto last = chainOn(request, resolver, ranElsewhere);
    runOnASmallStack(
        [&] {
          resolver = std::this_thread::get_id();
          setRequestResponseRegistryFactory(serve ? std::make_shared<Factory>() : nullptr);
          setRequestResponseRegistryFactory(nullptr);
        },
        "the supplying thread did not return");
    ASSERT_TRUE(last.isReady()) << "the chain was not run before the supplying call returned";
    EXPECT_EQ(last.get(), (serve ? 5 : -1) + kLinks - 1);
    EXPECT_EQ(ranElsewhere, 0);
  }
}

}  // namespace
}  // namespace connector::testing
