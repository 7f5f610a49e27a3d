// Deployed providers through their life cycle: a bundle with an activator started,
// stopped and restarted; a DS component satisfied and unsatisfied by another
// bundle; and a continuation that stops another bundle while a bundle's start is
// delivering the registration that served it.
//
// The library's state is process-wide: each test runs in a process of its own.
#include <memory>
#include <ostream>
#include <string>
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
using State = cppmicroservices::Bundle::State;

std::string during(const cppmicroservices::Bundle& bundle) {
  return bundle.GetState() == cppmicroservices::Bundle::STATE_STARTING ? "during the start" : "not during the start";
}

TEST(ActivatorBundle, RequestsMadeBeforeItsStartAreServedInsideTheStart) {
  Deployment deployment;
  cppmicroservices::Bundle provider = deployment.install(DEPLOYED_BUNDLE_ACTIVATOR_HIGH);
  Strings served;
  std::vector<foundation::spf::Future<void>> continued;
  continued.reserve(2);
  for (int i = 0; i < 2; ++i) {
    continued.push_back(ask().then(
        [&](RegistryFuture& request) { served.push_back(providerOf(request.get()) + " " + during(provider)); }));
  }
  EXPECT_TRUE(served.empty());

  provider.Start();
  EXPECT_EQ(served, (Strings{"activator_high during the start", "activator_high during the start"}));
  for (foundation::spf::Future<void>& continuation : continued) {
    EXPECT_NO_THROW(continuation.get());
  }
}

TEST(ActivatorBundle, AStopReleasesItsFactoryAndARestartServesTheNextRequest) {
  Deployment deployment;
  cppmicroservices::Bundle provider = deployment.start(DEPLOYED_BUNDLE_ACTIVATOR_HIGH);
  EXPECT_EQ(servedAtOnce(), "activator_high");

  provider.Stop();
  EXPECT_EQ(currentProvider(), "<none>");
  EXPECT_EQ(destructions("activator_high"), 1) << "the library still holds the stopped bundle's factory";
  RegistryFuture next = ask();
  EXPECT_EQ(outcomeNow(next), "<still waiting>");

  provider.Start();
  EXPECT_EQ(outcomeNow(next), "activator_high");
  EXPECT_EQ(constructions("activator_high"), 2);
}

TEST(ActivatorBundle, AStopFailsTheRequestsThatWait) {
  Deployment deployment;
  cppmicroservices::Bundle provider = deployment.start(DEPLOYED_BUNDLE_ACTIVATOR_HIGH);
  EXPECT_EQ(servedAtOnce(), "activator_high");             // the library watches from here on
  rr::detail::setRequestResponseRegistryFactory(nullptr);  // hides the service until its next event
  RegistryFuture waiting = ask();
  ASSERT_EQ(outcomeNow(waiting), "<still waiting>");

  provider.Stop();
  EXPECT_EQ(outcomeNow(waiting), kBroken);
}

// DS activates an immediate component itself, on registration; a request that
// waited is served by it before the component's bundle has finished starting.
TEST(DsComponent, AnImmediateComponentServesTheRequestThatWaited) {
  Deployment deployment;
  deployment.startDeclarativeServices();
  RegistryFuture waiting = ask();
  ASSERT_EQ(outcomeNow(waiting), "<still waiting>");

  cppmicroservices::Bundle component = deployment.start(DEPLOYED_BUNDLE_DS_IMMEDIATE);
  EXPECT_EQ(outcomeNow(waiting), "ds_immediate");
  EXPECT_EQ(constructions("ds_immediate"), 1);
  EXPECT_EQ(servedAtOnce(), "ds_immediate");

  component.Stop();
  EXPECT_EQ(currentProvider(), "<none>");
  EXPECT_EQ(destructions("ds_immediate"), 1) << "the library still holds the stopped component";
}

// The component's mandatory reference comes and goes with the dependency bundle;
// each time DS registers the component's factory service anew, and each round's
// request is served by a component activated for it.
TEST(DsComponent, SatisfiedAndUnsatisfiedTwentyTimesInARow) {
  Deployment deployment;
  deployment.startDeclarativeServices();
  deployment.start(DEPLOYED_BUNDLE_DS_DEPENDENT);
  cppmicroservices::Bundle dependency = deployment.install(DEPLOYED_BUNDLE_DEPLOYED_DEPENDENCY);
  ASSERT_EQ(deployment.factoryServices(), 0U) << "the component is registered without its reference";

  for (int round = 1; round <= 20; ++round) {
    dependency.Start();
    ASSERT_TRUE(deployment.waitForFactoryServices(1)) << "round " << round << ": the component was not registered";
    EXPECT_EQ(servedAtOnce(), "ds_dependent") << "round " << round;
    EXPECT_EQ(constructions("ds_dependent"), round) << "round " << round << ": not served by this round's activation";

    dependency.Stop();
    ASSERT_TRUE(deployment.waitForFactoryServices(0)) << "round " << round << ": the component stayed registered";
  }
}

// A continuation of a request served while some bundle starts stops another
// bundle: the stop takes that other bundle's lock only, and returns. (Stopping
// the bundle that is starting would wait for its own lock: docs/guarantees.md says to hand
// such a stop to another thread.)
struct StartingCase {
  const char* name;
  const char* startedBundle;  // whose start delivers the registration
  bool needsDeclarativeServices;
  const char* provider;  // who serves the request
};

void PrintTo(const StartingCase& given, std::ostream* out) { *out << given.name; }

class ContinuationStopsAnotherBundle : public ::testing::TestWithParam<StartingCase> {};

TEST_P(ContinuationStopsAnotherBundle, WhileABundleStartDeliversTheRegistration) {
  const StartingCase& given = GetParam();
  Deployment deployment;
  if (given.needsDeclarativeServices) {
    deployment.startDeclarativeServices();
    deployment.start(DEPLOYED_BUNDLE_DS_DEPENDENT);
  }
  cppmicroservices::Bundle bystander = deployment.start(DEPLOYED_BUNDLE_DEPLOYED_BYSTANDER);
  cppmicroservices::Bundle starting = deployment.install(given.startedBundle);
  std::string outcome = "<not run>";
  foundation::spf::Future<void> continued = ask().then([&](RegistryFuture& request) {
    outcome = providerOf(request.get()) + " " + during(starting);
    bystander.Stop();
  });
  ASSERT_EQ(outcome, "<not run>");

  connector::testing::runOnAnotherThread([&] { starting.Start(); },
                                         "the start whose continuation stops another bundle");
  EXPECT_EQ(outcome, std::string(given.provider) + " during the start");
  EXPECT_NO_THROW(continued.get());
  EXPECT_EQ(bystander.GetState(), cppmicroservices::Bundle::STATE_RESOLVED);
  EXPECT_EQ(starting.GetState(), cppmicroservices::Bundle::STATE_ACTIVE);
}

INSTANTIATE_TEST_SUITE_P(Deployed, ContinuationStopsAnotherBundle,
                         ::testing::Values(StartingCase{"ActivatorStart", DEPLOYED_BUNDLE_ACTIVATOR_HIGH, false,
                                                        "activator_high"},
                                           // DS registers the component inside the start of the
                                           // bundle that satisfies its reference.
                                           StartingCase{"DependencySatisfiesADsComponent",
                                                        DEPLOYED_BUNDLE_DEPLOYED_DEPENDENCY, true, "ds_dependent"}),
                         [](const ::testing::TestParamInfo<StartingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace deployed
