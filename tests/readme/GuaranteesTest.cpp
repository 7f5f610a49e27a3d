// What docs/guarantees.md says about several factories and about the host's
// framework, shown through the three functions as a module uses them.
//
// The library's state is process-wide: each test runs in a process of its own.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cppmicroservices/Constants.h>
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

// With two factory services registered, the better one (higher ranking; with
// equal rankings, the older) is current, whichever was registered first;
// withdrawing it takes up the other at once, withdrawing the other changes
// nothing, and a request fails only when neither remains.
class TwoFactoryServices : public ::testing::TestWithParam<bool> {};

TEST_P(TwoFactoryServices, TheBetterIsCurrentAndAWithdrawalTakesUpTheOther) {
  const bool betterGoesFirst = GetParam();
  RunningFramework framework;
  auto better = std::make_shared<NoRegistryFactory>();
  auto other = std::make_shared<NoRegistryFactory>();
  FactoryRegistration otherRegistration = watchAndPublish(framework, other);
  FactoryRegistration betterRegistration = framework.context().RegisterService<FactoryInterface>(
      better, {{cppmicroservices::Constants::SERVICE_RANKING, 10}});
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), better);

  (betterGoesFirst ? betterRegistration : otherRegistration).Unregister();
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), betterGoesFirst ? other : better);
  EXPECT_TRUE(rr::getRequestResponseRegistry().isReady());

  rr::detail::setRequestResponseRegistryFactory(nullptr);  // hides the remaining one until the next event
  RegistryFuture waiting = rr::getRequestResponseRegistry();
  EXPECT_FALSE(waiting.isReady());
  (betterGoesFirst ? otherRegistration : betterRegistration).Unregister();
  ASSERT_TRUE(waiting.isReady());
  EXPECT_EQ(runtimeErrorOf([&] { waiting.get(); }), kBroken);
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Guarantees, TwoFactoryServices, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TheBetterGoesFirst" : "TheOtherGoesFirst";
                         });

// Clearing the factory directly hides a factory service that is still registered:
// requests wait until the next factory-service event or an installed factory; after
// that event the best registered service is current again.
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
  EXPECT_EQ(rr::detail::getRequestResponseRegistryFactory(), published) << "the older of two equally ranked";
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

// Every request the library fails as a broken promise rethrows an exception
// object of its own, whichever way it was failed (the last factory service
// withdrawn, or the installed factory cleared) and whether its consumer takes
// the error with get() or in a continuation: a consumer that catches it by
// reference and assigns to it changes no other request's error, and no later
// one's.
TEST(Guarantees, EveryFailedRequestHasAnErrorObjectOfItsOwn) {
  RunningFramework framework;
  const auto errorObject = [](RegistryFuture& future) {
    try {
      future.get();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  struct Failing {
    const char* how;
    std::function<std::function<void()>()> prepare;  // returns what fails the requests made after it
  };
  const std::vector<Failing> ways = {
      {"the last factory service withdrawn",
       [&framework] {
         auto registration =
             std::make_shared<FactoryRegistration>(watchAndPublish(framework, std::make_shared<NoRegistryFactory>()));
         rr::detail::setRequestResponseRegistryFactory(nullptr);  // hides it: the requests wait
         return [registration] { registration->Unregister(); };
       }},
      {"the installed factory cleared",
       [] {
         rr::detail::setRequestResponseRegistryFactory(nullptr);
         return [] { rr::detail::setRequestResponseRegistryFactory(nullptr); };
       }},
  };
  std::vector<std::exception_ptr> seen;
  for (const Failing& way : ways) {
    SCOPED_TRACE(way.how);
    const std::function<void()> fail = way.prepare();
    RegistryFuture first = rr::getRequestResponseRegistry();
    RegistryFuture second = rr::getRequestResponseRegistry();
    std::exception_ptr continued;
    auto chained = rr::getRequestResponseRegistry().then(
        [&continued, &errorObject](RegistryFuture& failed) { continued = errorObject(failed); });
    ASSERT_FALSE(first.isReady());
    fail();
    ASSERT_TRUE(first.isReady() && second.isReady() && chained.isReady());
    seen.push_back(errorObject(first));
    seen.push_back(errorObject(second));
    seen.push_back(continued);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("failed request " + std::to_string(i));
    ASSERT_TRUE(seen[i] != nullptr);
    EXPECT_EQ(runtimeErrorOf([&] { std::rethrow_exception(seen[i]); }), kBroken);
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(seen[i] == seen[j]) << "failed request " << j << " has the same exception object";
    }
  }
  // A consumer that changes the error it caught changes only its own request's.
  try {
    std::rethrow_exception(seen.front());
  } catch (std::runtime_error& error) {
    error = std::runtime_error("changed by a consumer");
  }
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(runtimeErrorOf([&] { std::rethrow_exception(seen[i]); }), kBroken);
  }
  RegistryFuture later = [] {
    rr::detail::setRequestResponseRegistryFactory(nullptr);
    RegistryFuture waiting = rr::getRequestResponseRegistry();
    rr::detail::setRequestResponseRegistryFactory(nullptr);
    return waiting;
  }();
  EXPECT_EQ(runtimeErrorOf([&] { later.get(); }), kBroken) << "a later failed request shows the changed text";
}

}  // namespace
}  // namespace connector::testing
