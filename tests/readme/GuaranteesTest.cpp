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

// With two factory services registered, the later one is current, and
// unregistering either of them clears the factory: the other one is not taken up.
// A request then waits, and fails when the other service goes too.
class TwoFactoryServices : public ::testing::TestWithParam<bool> {};

TEST_P(TwoFactoryServices, UnregisteringEitherClearsTheFactory) {
  const bool firstGoesFirst = GetParam();
  RunningFramework framework;
  auto first = std::make_shared<NoRegistryFactory>();
  auto second = std::make_shared<NoRegistryFactory>();
  FactoryRegistration firstRegistration = watchAndPublish(framework, first);
  FactoryRegistration secondRegistration = framework.context().RegisterService<FactoryInterface>(second);
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), second);

  (firstGoesFirst ? firstRegistration : secondRegistration).Unregister();
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), nullptr);
  RegistryFuture waiting = rr::getRequestResponseRegistry();
  EXPECT_FALSE(waiting.isReady());

  (firstGoesFirst ? secondRegistration : firstRegistration).Unregister();
  ASSERT_TRUE(waiting.isReady());
  EXPECT_EQ(runtimeErrorOf([&] { waiting.get(); }), kBroken);
}

INSTANTIATE_TEST_SUITE_P(Guarantees, TwoFactoryServices, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TheEarlierGoesFirst" : "TheLaterGoesFirst";
                         });

// Clearing the factory directly hides a factory service that is still registered:
// requests wait until a factory service is registered or a factory installed.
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
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), next);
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
