// What README.md's guarantees say about several factories and about the host's
// framework, shown through the three functions as a module uses them.
//
// The library's state is process-wide: each test runs in a process of its own.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

#include "Expect.hpp"
#include "Outcome.hpp"
#include "RunningFramework.hpp"

namespace connector::testing {
namespace {

namespace rr = request_response;
using FactoryInterface = rr::detail::RequestResponseRegistryFactory;
using FactoryRegistration = cppmicroservices::ServiceRegistration<FactoryInterface>;
using RegistryFuture = foundation::spf::Future<std::shared_ptr<rr::RequestResponseRegistry>>;

class NoRegistryFactory final : public FactoryInterface {
 public:
  std::shared_ptr<rr::RequestResponseRegistry> createRegistry() override { return nullptr; }
};

// Starts watching the framework: the first request waits, and is then served by
// `first`'s registration.
FactoryRegistration watchAndPublish(RunningFramework& framework, const std::shared_ptr<FactoryInterface>& first) {
  RegistryFuture waiting = rr::getRequestResponseRegistry();
  EXPECT_FALSE(waiting.isReady());
  FactoryRegistration registration = framework.context().RegisterService<FactoryInterface>(first);
  EXPECT_TRUE(waiting.isReady());
  return registration;
}

// With two factory services of the same ranking registered, the older one is
// current (the framework's order: ranking, then service id). Unregistering the
// other changes nothing; unregistering the current one makes the other current.
// Only when the last one goes are the requests that wait failed.
class TwoFactoryServices : public ::testing::TestWithParam<bool> {};

TEST_P(TwoFactoryServices, UnregisteringOneLeavesTheOtherCurrent) {
  const bool currentGoesFirst = GetParam();
  RunningFramework framework;
  auto first = std::make_shared<NoRegistryFactory>();
  auto second = std::make_shared<NoRegistryFactory>();
  FactoryRegistration firstRegistration = watchAndPublish(framework, first);
  FactoryRegistration secondRegistration = framework.context().RegisterService<FactoryInterface>(second);
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), first) << "the later registration replaced the older";

  (currentGoesFirst ? firstRegistration : secondRegistration).Unregister();
  RegistryFuture next = rr::getRequestResponseRegistry();
  EXPECT_TRUE(next.isReady()) << "a factory service is still registered";
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), currentGoesFirst ? second : first);

  rr::detail::setRequestResponseRegistryFactory(nullptr);  // hides the remaining one until its next event
  RegistryFuture waiting = rr::getRequestResponseRegistry();
  EXPECT_FALSE(waiting.isReady());
  (currentGoesFirst ? secondRegistration : firstRegistration).Unregister();
  ASSERT_TRUE(waiting.isReady());
  EXPECT_EQ(runtimeErrorOf([&] { waiting.get(); }), kBroken);
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Guarantees, TwoFactoryServices, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TheCurrentGoesFirst" : "TheOtherGoesFirst";
                         });

// Clearing the factory directly hides a factory service that is still registered,
// until the next factory-service event: then the best registered service (here the
// older of two of the same ranking, not the one just registered) is current again.
TEST(Guarantees, ClearingDirectlyHidesAStillRegisteredFactoryService) {
  RunningFramework framework;
  auto published = std::make_shared<NoRegistryFactory>();
  FactoryRegistration registration = watchAndPublish(framework, published);
  rr::detail::setRequestResponseRegistryFactory(nullptr);
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), nullptr);
  EXPECT_EQ(framework.context().GetServiceReferences<FactoryInterface>().size(), 1U);

  RegistryFuture waiting = rr::getRequestResponseRegistry();
  EXPECT_FALSE(waiting.isReady());
  auto next = std::make_shared<NoRegistryFactory>();
  FactoryRegistration nextRegistration = framework.context().RegisterService<FactoryInterface>(next);
  ASSERT_TRUE(waiting.isReady());
  EXPECT_EQ(waiting.get(), nullptr);
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), published);
  nextRegistration.Unregister();
  registration.Unregister();
}

// Watching stays with the framework that was installed when the first request had
// to wait: after setFramework() installs another one, that one's factory services
// are not seen, and the first one's still are.
TEST(Guarantees, WatchingStaysWithTheFrameworkItStartedOn) {
  RunningFramework first;
  RegistryFuture waiting = rr::getRequestResponseRegistry();  // watches `first`
  ASSERT_FALSE(waiting.isReady());
  {
    RunningFramework second;  // installed in place of `first`, until it goes
    auto unseen = std::make_shared<NoRegistryFactory>();
    FactoryRegistration registration = second.context().RegisterService<FactoryInterface>(unseen);
    EXPECT_FALSE(waiting.isReady());
    EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), nullptr);

    auto seen = std::make_shared<NoRegistryFactory>();
    FactoryRegistration seenRegistration = first.context().RegisterService<FactoryInterface>(seen);
    EXPECT_TRUE(waiting.isReady());
    EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), seen);
    seenRegistration.Unregister();
    registration.Unregister();
  }
}

}  // namespace
}  // namespace connector::testing
