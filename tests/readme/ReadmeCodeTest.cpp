// The provider and the consumer that docs/providers-and-consumers.md shows
// (examples/readme/), used as a host would use them, with and without a framework.
//
// The library's state is process-wide: each test runs in a process of its own.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

#include "Expect.hpp"
#include "Outcome.hpp"
#include "RunningFramework.hpp"

// examples/readme/Provider.cpp and Consumer.cpp
void publishMyFactory();
void withdrawMyFactory();
foundation::spf::Future<std::string> ask(std::string requestType, std::string payload);
void greetAndForget();
std::string greetWithin2s();

namespace connector::testing {
namespace {

namespace rr = request_response;

// The page says the provider may run before the host installs a framework: it must
// not touch the missing framework, and installs its factory directly instead.
TEST(ReadmeProvider, WithoutAFrameworkInstallsItsFactoryDirectly) {
  publishMyFactory();
  EXPECT_NE(rr::detail::getRequestResponseRegistryFactory(), nullptr);
  EXPECT_EQ(ask("greeting", "world").get(), "hello, world");
  EXPECT_EQ(greetWithin2s(), "hello, world");
  withdrawMyFactory();
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), nullptr);
}

TEST(ReadmeProvider, WithAFrameworkPublishesAServiceThatServesWaitingRequests) {
  RunningFramework framework;
  foundation::spf::Future<std::string> greeting = ask("greeting", "world");
  ASSERT_FALSE(greeting.isReady());
  publishMyFactory();
  EXPECT_EQ(framework.context().GetServiceReferences<rr::detail::RequestResponseRegistryFactory>().size(), 1U);
  ASSERT_TRUE(greeting.isReady());
  EXPECT_EQ(greeting.get(), "hello, world");

  withdrawMyFactory();
  EXPECT_TRUE(framework.context().GetServiceReferences<rr::detail::RequestResponseRegistryFactory>().empty());
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), nullptr);
  foundation::spf::Future<std::string> again = ask("greeting", "again");
  EXPECT_FALSE(again.isReady());
  publishMyFactory();  // a second publication after a withdrawal serves it too
  EXPECT_EQ(again.get(), "hello, again");
  withdrawMyFactory();
}

// The future then() returns carries both the registry's error and the
// continuation's own; nothing is lost.
TEST(ReadmeConsumer, ErrorsReachTheFutureThenReturns) {
  RunningFramework framework;
  foundation::spf::Future<std::string> dropped = ask("greeting", "world");
  withdrawMyFactory();  // nothing published: clears the factory, failing the waiting request
  EXPECT_EQ(runtimeErrorOf([&] { dropped.get(); }), kBroken);

  publishMyFactory();
  foundation::spf::Future<std::string> unanswered = ask("weather", "today");
  std::string error = "<nothing thrown>";
  try {
    unanswered.get();
  } catch (const std::out_of_range& thrown) {
    error = thrown.what();
  }
  EXPECT_EQ(error, "no provider for request type 'weather'");
  withdrawMyFactory();
}

TEST(ReadmeConsumer, FireAndForgetReportsTheAnswerOrTheError) {
  RunningFramework framework;
  ::testing::internal::CaptureStdout();
  greetAndForget();  // waits
  withdrawMyFactory();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string("no greeting: ") + kBroken + "\n");

  publishMyFactory();
  ::testing::internal::CaptureStdout();
  greetAndForget();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "hello, world\n");
  withdrawMyFactory();
}

// MyRegistry keeps the contract RequestResponseRegistry's header states.
TEST(ReadmeRegistry, KeepsTheRegistryContract) {
  struct Echo final : rr::ServiceProviderBase {
    explicit Echo(std::string type) : type(std::move(type)) {}
    std::string requestType() const override { return type; }
    std::string handleRequest(const std::string& payload) override { return payload; }
    std::string type;
  };
  publishMyFactory();
  std::shared_ptr<rr::RequestResponseRegistry> registry =
      rr::detail::getRequestResponseRegistryFactory()->createRegistry();
  ASSERT_NE(registry, nullptr);
  EXPECT_THROW(registry->registerProvider(nullptr), std::invalid_argument);
  EXPECT_THROW(registry->registerProvider(std::make_shared<Echo>("greeting")), std::logic_error);

  std::unique_ptr<rr::Registration> echo = registry->registerProvider(std::make_shared<Echo>("echo"));
  EXPECT_TRUE(registry->hasProvider("echo"));
  EXPECT_EQ(registry->requestTypes(), (std::vector<std::string>{"echo", "greeting"}));
  EXPECT_EQ(registry->request("echo", "payload"), "payload");

  echo.reset();
  EXPECT_FALSE(registry->hasProvider("echo"));
  EXPECT_THROW(registry->request("echo", "payload"), std::out_of_range);

  // A registration may outlive its registry: ending it then does nothing.
  echo = registry->registerProvider(std::make_shared<Echo>("echo"));
  withdrawMyFactory();
  registry.reset();
  echo.reset();
}

}  // namespace
}  // namespace connector::testing
