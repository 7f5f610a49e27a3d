// Several deployed providers at once: which factory the library makes current
// (the best by the framework's order: highest service.ranking, then lowest
// service.id), what a withdrawal does (the next best takes over; waiting requests
// fail only when none remains), and how DS components are treated (resolved only
// when about to be current and a request needs a factory; a failed activation
// tried again).
//
// The library's state is process-wide: each test runs in a process of its own.
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <cppmicroservices/Bundle.h>
#include <gtest/gtest.h>

#include "Deployment.hpp"
#include "Expect.hpp"
#include "Outcome.hpp"
#include "Requests.hpp"

namespace deployed {
namespace {

namespace rr = connector::request_response;
using connector::testing::kBroken;
using connector::testing::Strings;

// A factory installed directly, to serve the request that starts the watch.
struct DirectFactory final : Factory {
  std::shared_ptr<rr::RequestResponseRegistry> createRegistry() override { return makeNamedRegistry("direct"); }
};

// Starts the library's watch with nothing to serve it, then serves and clears it
// directly: afterwards the library watches, no factory is current and no request
// waits.
void startWatchingWithNothingWaiting() {
  RegistryFuture first = ask();
  ASSERT_EQ(outcomeNow(first), "<still waiting>");
  rr::detail::setRequestResponseRegistryFactory(std::make_shared<DirectFactory>());
  ASSERT_EQ(outcomeNow(first), "direct");
  rr::detail::setRequestResponseRegistryFactory(nullptr);
}

// --- Which factory is current ---------------------------------------------------

struct RankedCase {
  const char* name;
  std::vector<const char*> bundles;  // started in this order, before any request
  bool needsDeclarativeServices;
  const char* best;
};

void PrintTo(const RankedCase& given, std::ostream* out) { *out << given.name; }

class BothRegisteredBeforeTheFirstRequest : public ::testing::TestWithParam<RankedCase> {};

TEST_P(BothRegisteredBeforeTheFirstRequest, EveryRequestGetsTheHigherRankedFactory) {
  const RankedCase& given = GetParam();
  Deployment deployment;
  if (given.needsDeclarativeServices) {
    deployment.startDeclarativeServices();
  }
  for (const char* bundle : given.bundles) {
    deployment.start(bundle);
  }
  ASSERT_TRUE(deployment.waitForFactoryServices(2));

  Strings served;
  for (int request = 0; request < 3; ++request) {
    served.push_back(servedAtOnce());
  }
  EXPECT_EQ(served, Strings(3, given.best));
}

INSTANTIATE_TEST_SUITE_P(Ranking, BothRegisteredBeforeTheFirstRequest,
                         ::testing::Values(RankedCase{"ActivatorsLowerFirst",
                                                      {DEPLOYED_BUNDLE_ACTIVATOR_LOW, DEPLOYED_BUNDLE_ACTIVATOR_HIGH},
                                                      false,
                                                      "activator_high"},
                                           RankedCase{"ActivatorsHigherFirst",
                                                      {DEPLOYED_BUNDLE_ACTIVATOR_HIGH, DEPLOYED_BUNDLE_ACTIVATOR_LOW},
                                                      false,
                                                      "activator_high"},
                                           // One bundle, whose manifest lists the ranking-1 component first.
                                           RankedCase{
                                               "DsComponents", {DEPLOYED_BUNDLE_DS_RANKED}, true, "ds_ranked_10"}),
                         [](const ::testing::TestParamInfo<RankedCase>& info) { return info.param.name; });

// While the library watches and a factory is current, a lower-ranked factory
// service arrives; the current one stays, and a lower-ranked DS component is not
// even activated.
TEST(Ranking, ALowerRankedRegistrationLeavesTheCurrentFactory) {
  Deployment deployment;
  deployment.startDeclarativeServices();
  deployment.start(DEPLOYED_BUNDLE_DS_DEPENDENT);
  RegistryFuture first = ask();  // starts the watch
  deployment.start(DEPLOYED_BUNDLE_ACTIVATOR_HIGH);
  ASSERT_EQ(outcomeNow(first), "activator_high");

  deployment.start(DEPLOYED_BUNDLE_ACTIVATOR_LOW);
  EXPECT_EQ(servedAtOnce(), "activator_high") << "after the ranking-1 activator bundle started";

  // DS registers the ranking-0 component inside the dependency bundle's start.
  deployment.start(DEPLOYED_BUNDLE_DEPLOYED_DEPENDENCY);
  ASSERT_EQ(deployment.factoryServices(), 3U);
  EXPECT_EQ(servedAtOnce(), "activator_high") << "after the ranking-0 DS component was registered";
  EXPECT_EQ(constructions("ds_dependent"), 0) << "a component that is not to be current was activated";
}

// --- Withdrawal -----------------------------------------------------------------

struct WithdrawalCase {
  const char* name;
  std::vector<const char*> bundles;  // started in this order
  bool needsDeclarativeServices;
  std::size_t services;  // factory services registered once they have started
  const char* before;    // the current provider
  const char* withdrawn;
  const char* after;  // the provider of the next request, served at once
};

void PrintTo(const WithdrawalCase& given, std::ostream* out) { *out << given.name; }

class Withdrawal : public ::testing::TestWithParam<WithdrawalCase> {};

TEST_P(Withdrawal, TheNextRequestIsServedAtOnceByTheBestRemaining) {
  const WithdrawalCase& given = GetParam();
  Deployment deployment;
  if (given.needsDeclarativeServices) {
    deployment.startDeclarativeServices();
  }
  std::vector<cppmicroservices::Bundle> started;
  for (const char* bundle : given.bundles) {
    started.push_back(deployment.start(bundle));
  }
  ASSERT_TRUE(deployment.waitForFactoryServices(given.services));
  EXPECT_EQ(servedAtOnce(), given.before);
  EXPECT_EQ(currentProvider(), given.before) << "before the withdrawal";

  for (cppmicroservices::Bundle& bundle : started) {
    if (bundle.GetLocation() == given.withdrawn) {
      bundle.Stop();  // unregisters on this thread (the activator's Stop, or DS on a dependency's stop)
    }
  }
  ASSERT_EQ(deployment.factoryServices(), given.services - 1);
  EXPECT_EQ(servedAtOnce(), given.after);
  EXPECT_EQ(currentProvider(), given.after);
}

INSTANTIATE_TEST_SUITE_P(
    Deployed, Withdrawal,
    ::testing::Values(WithdrawalCase{"OfTheOneNotCurrentChangesNothing",
                                     {DEPLOYED_BUNDLE_ACTIVATOR_HIGH, DEPLOYED_BUNDLE_ACTIVATOR_LOW},
                                     false,
                                     2,
                                     "activator_high",
                                     DEPLOYED_BUNDLE_ACTIVATOR_LOW,
                                     "activator_high"},
                      WithdrawalCase{"OfTheCurrentOneTakesUpTheNext",
                                     {DEPLOYED_BUNDLE_ACTIVATOR_HIGH, DEPLOYED_BUNDLE_ACTIVATOR_LOW},
                                     false,
                                     2,
                                     "activator_high",
                                     DEPLOYED_BUNDLE_ACTIVATOR_HIGH,
                                     "activator_low"},
                      // Both ranked 0: the older registration (the dependent component, registered
                      // inside the dependency's start) is the better one. The dependency's stop
                      // deactivates it.
                      WithdrawalCase{"OfTheCurrentDsComponentTakesUpTheNext",
                                     {DEPLOYED_BUNDLE_DS_DEPENDENT, DEPLOYED_BUNDLE_DEPLOYED_DEPENDENCY,
                                      DEPLOYED_BUNDLE_DS_DELAYED},
                                     true,
                                     2,
                                     "ds_dependent",
                                     DEPLOYED_BUNDLE_DEPLOYED_DEPENDENCY,
                                     "ds_delayed"}),
    [](const ::testing::TestParamInfo<WithdrawalCase>& info) { return info.param.name; });

// Requests wait while registered services are hidden by a direct clear. A
// withdrawal that leaves one serves them; the one that leaves none fails them.
TEST(Withdrawal, OnlyWhenNoneRemainsAreWaitingRequestsFailed) {
  Deployment deployment;
  cppmicroservices::Bundle high = deployment.start(DEPLOYED_BUNDLE_ACTIVATOR_HIGH);
  cppmicroservices::Bundle low = deployment.start(DEPLOYED_BUNDLE_ACTIVATOR_LOW);
  ASSERT_EQ(servedAtOnce(), "activator_high");

  rr::detail::setRequestResponseRegistryFactory(nullptr);
  RegistryFuture first = ask();
  ASSERT_EQ(outcomeNow(first), "<still waiting>");
  low.Stop();
  EXPECT_EQ(outcomeNow(first), "activator_high") << "the withdrawal left a factory service registered";

  rr::detail::setRequestResponseRegistryFactory(nullptr);
  RegistryFuture second = ask();
  ASSERT_EQ(outcomeNow(second), "<still waiting>");
  high.Stop();
  EXPECT_EQ(outcomeNow(second), kBroken) << "the last factory service was withdrawn";
  EXPECT_EQ(currentProvider(), "<none>");
}

// A deactivated component's factory is not kept: the library releases it, and a
// request that waits when the last factory service goes is failed. Deactivated by
// the stop of the bundle that satisfies its reference, or of its own bundle.
struct DeactivationCase {
  const char* name;
  bool stopOwnBundle;
};

void PrintTo(const DeactivationCase& given, std::ostream* out) { *out << given.name; }

class DsWithdrawal : public ::testing::TestWithParam<DeactivationCase> {};

TEST_P(DsWithdrawal, ADeactivatedComponentDoesNotStayCurrent) {
  Deployment deployment;
  deployment.startDeclarativeServices();
  cppmicroservices::Bundle component = deployment.start(DEPLOYED_BUNDLE_DS_DEPENDENT);
  cppmicroservices::Bundle dependency = deployment.start(DEPLOYED_BUNDLE_DEPLOYED_DEPENDENCY);
  ASSERT_EQ(deployment.factoryServices(), 1U);
  cppmicroservices::Bundle& stopped = GetParam().stopOwnBundle ? component : dependency;

  ASSERT_EQ(servedAtOnce(), "ds_dependent");
  stopped.Stop();
  ASSERT_TRUE(deployment.waitForFactoryServices(0));
  EXPECT_EQ(currentProvider(), "<none>");
  EXPECT_EQ(destructions("ds_dependent"), 1) << "the library still holds the deactivated component";

  // Once more, with a request waiting (the registered service hidden by a direct
  // clear) when the component goes.
  stopped.Start();
  ASSERT_TRUE(deployment.waitForFactoryServices(1));
  ASSERT_EQ(servedAtOnce(), "ds_dependent");
  rr::detail::setRequestResponseRegistryFactory(nullptr);
  RegistryFuture waiting = ask();
  ASSERT_EQ(outcomeNow(waiting), "<still waiting>");
  stopped.Stop();
  ASSERT_TRUE(deployment.waitForFactoryServices(0));
  EXPECT_TRUE(waiting.waitFor(connector::testing::kHangBound)) << "the waiting request was not failed";
  EXPECT_EQ(outcomeNow(waiting), kBroken);
}

INSTANTIATE_TEST_SUITE_P(Deployed, DsWithdrawal,
                         ::testing::Values(DeactivationCase{"DependencyStopped", false},
                                           DeactivationCase{"OwnBundleStopped", true}),
                         [](const ::testing::TestParamInfo<DeactivationCase>& info) { return info.param.name; });

// --- A failed activation --------------------------------------------------------

// The component's first activation fails (GetService yields nothing); the library
// tries again when a request has to wait, and at the next factory-service event.
// The request that waited through the failure is served, nothing is lost.
enum class Retry { WhenARequestHasToWait, AtTheNextFactoryServiceEvent };

void PrintTo(Retry retry, std::ostream* out) {
  *out << (retry == Retry::WhenARequestHasToWait ? "WhenARequestHasToWait" : "AtTheNextFactoryServiceEvent");
}

class FailedActivation : public ::testing::TestWithParam<Retry> {};

TEST_P(FailedActivation, IsTriedAgainAndServesTheRequestsThatWaited) {
  Deployment deployment;
  deployment.startDeclarativeServices();
  armFailures("ds_fails_once", 1);
  RegistryFuture first = ask();  // waits, and starts the watch
  ASSERT_EQ(outcomeNow(first), "<still waiting>");

  deployment.start(DEPLOYED_BUNDLE_DS_FAILS_ONCE);  // DS registers it on a thread of its own
  ASSERT_TRUE(deployment.waitForFactoryServices(1));
  ASSERT_TRUE(waitForHistory(1)) << "the library did not resolve the component a waiting request needs";
  EXPECT_EQ(history(), Strings{"ds_fails_once failed"});
  EXPECT_EQ(outcomeNow(first), "<still waiting>");

  if (GetParam() == Retry::WhenARequestHasToWait) {
    RegistryFuture second = ask();
    EXPECT_EQ(outcomeNow(second), "ds_fails_once") << "the request that had to wait did not retry";
  } else {
    // A ranking-0 component registered later: the failed one, older, is still
    // the better of the two, and the event retries it.
    deployment.start(DEPLOYED_BUNDLE_DS_DELAYED);
    ASSERT_TRUE(deployment.waitForFactoryServices(2));
    EXPECT_TRUE(first.waitFor(connector::testing::kHangBound)) << "the event did not retry";
    EXPECT_EQ(constructions("ds_delayed"), 0);
  }
  EXPECT_EQ(outcomeNow(first), "ds_fails_once");
  EXPECT_EQ(history(), (Strings{"ds_fails_once failed", "ds_fails_once"}));
}

INSTANTIATE_TEST_SUITE_P(Deployed, FailedActivation,
                         ::testing::Values(Retry::WhenARequestHasToWait, Retry::AtTheNextFactoryServiceEvent),
                         [](const ::testing::TestParamInfo<Retry>& info) {
                           return info.param == Retry::WhenARequestHasToWait ? "WhenARequestHasToWait"
                                                                             : "AtTheNextFactoryServiceEvent";
                         });

// --- A stuck activation --------------------------------------------------------

// A DS component whose activation does not return holds up only the requests that
// wait for it while it is the best: a better provider that starts meanwhile
// serves the waiting and the new requests at once, and the stuck activation,
// once it returns, is not made current over it.
TEST(StuckActivation, ABetterProviderServesWhileAComponentsActivationIsStuck) {
  Deployment deployment;
  deployment.startDeclarativeServices();
  armStall("ds_fails_once");
  deployment.start(DEPLOYED_BUNDLE_DS_FAILS_ONCE);
  ASSERT_TRUE(deployment.waitForFactoryServices(1));
  std::optional<RegistryFuture> first;
  connector::testing::Gate returned;
  std::thread requester([&] {
    first.emplace(ask());  // starts the watch; the component's activation stalls here
    returned.open();
  });
  if (!waitForStall("ds_fails_once")) {
    connector::testing::failAsHung("the first request did not activate the component");
  }
  RegistryFuture waiting = ask();
  EXPECT_EQ(outcomeNow(waiting), "<still waiting>");

  deployment.start(DEPLOYED_BUNDLE_ACTIVATOR_HIGH);
  EXPECT_TRUE(waiting.waitFor(connector::testing::kHangBound)) << "the better provider did not serve";
  EXPECT_EQ(outcomeNow(waiting), "activator_high");
  EXPECT_EQ(servedAtOnce(), "activator_high");
  EXPECT_EQ(currentProvider(), "activator_high");

  releaseStall("ds_fails_once");
  connector::testing::joinOrFailAsHung(requester, returned, "the stuck request's thread");
  EXPECT_EQ(outcomeNow(*first), "activator_high");
  EXPECT_EQ(servedAtOnce(), "activator_high") << "the late activation was made current over a better provider";
  EXPECT_EQ(constructions("ds_fails_once"), 1);
}

// --- Laziness -------------------------------------------------------------------

TEST(Laziness, ADelayedComponentRegisteredWhileNoRequestWaitsIsNotActivated) {
  Deployment deployment;
  deployment.startDeclarativeServices();
  deployment.start(DEPLOYED_BUNDLE_DS_DEPENDENT);
  startWatchingWithNothingWaiting();

  // DS registers the component inside the dependency's start, on this thread:
  // every listener has seen the registration once it returns.
  deployment.start(DEPLOYED_BUNDLE_DEPLOYED_DEPENDENCY);
  ASSERT_EQ(deployment.factoryServices(), 1U);
  EXPECT_EQ(constructions("ds_dependent"), 0) << "activated with no request waiting";

  EXPECT_EQ(servedAtOnce(), "ds_dependent");
  EXPECT_EQ(constructions("ds_dependent"), 1);
}

TEST(Laziness, TheFirstRequestActivatesOnlyTheBestAndTheLowerRankedNever) {
  Deployment deployment;
  deployment.startDeclarativeServices();
  deployment.start(DEPLOYED_BUNDLE_DS_RANKED);
  ASSERT_TRUE(deployment.waitForFactoryServices(2));
  EXPECT_TRUE(history().empty()) << "DS activated a delayed component by itself";

  EXPECT_EQ(servedAtOnce(), "ds_ranked_10");
  EXPECT_EQ(history(), Strings{"ds_ranked_10"});
  for (int request = 0; request < 3; ++request) {
    EXPECT_EQ(servedAtOnce(), "ds_ranked_10");
  }
  EXPECT_EQ(history(), Strings{"ds_ranked_10"}) << "a later request activated another component";
}

}  // namespace
}  // namespace deployed
