// The tracker's choice among several registered services: the framework's order
// (ranking, then age), withdrawal taking up the next, ranking changes, removals
// that resolve nothing, services that yield nothing at first, laziness, and the
// hold of a directly installed or cleared service.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/ServiceFactory.h>
#include <cppmicroservices/ServiceInterface.h>
#include <gtest/gtest.h>

#include <connector/us_common/FactoryTracker.hpp>

#include "Expect.hpp"
#include "Outcome.hpp"
#include "RunningFramework.hpp"

namespace connector::testing {
namespace {

using Tracker = us_common::FactoryTracker<Widget>;
using WidgetPtr = std::shared_ptr<Widget>;
using Registration = cppmicroservices::ServiceRegistration<Widget>;

// A service factory that counts how often the framework asks it for the object,
// and yields nothing for the first `refusals` times.
class CountingWidgetFactory final : public WidgetServiceFactory {
 public:
  CountingWidgetFactory(int number, int refusals) : number(number), refusals(refusals) {}
  cppmicroservices::InterfaceMapConstPtr GetService(const cppmicroservices::Bundle&,
                                                    const cppmicroservices::ServiceRegistrationBase&) override {
    if (++gets <= refusals) {
      return nullptr;
    }
    return widgetNumbered(number);
  }

  const int number;
  const int refusals;
  int gets = 0;  // the framework calls it on the test's thread only
};

// One request's future, watched by a continuation: the number of the widget it was
// served with, or the error text, once it is resolved.
class Request {
 public:
  explicit Request(Tracker::ServiceFuture future) {
    future.attach([seen = seen](Tracker::ServiceFuture& resolved) {
      *seen = outcomeOf(resolved, [](const WidgetPtr& w) { return std::to_string(w->number()); });
    });
  }
  bool isReady() const { return seen->has_value(); }
  std::string outcome() const { return seen->value_or("waiting"); }

 private:
  std::shared_ptr<std::optional<std::string>> seen = std::make_shared<std::optional<std::string>>();
};

class ServiceChoice : public WidgetServicesTest {
 protected:
  Request request() { return Request(tracker->getServiceFuture()); }
  // The number of the service a new request is served with; -1 when it waits.
  int served() {
    const Request made = request();
    return made.isReady() ? std::stoi(made.outcome()) : -1;
  }
  int current() {
    const WidgetPtr service = tracker->getService();
    return service ? service->number() : -1;
  }
  // Starts watching with a request that waits and is failed by a direct clear,
  // so that the tracker listens with nothing current and nobody waiting.
  void watchIdle() {
    const Request first = request();
    ASSERT_FALSE(first.isReady());
    tracker->setService(nullptr);
    ASSERT_TRUE(first.isReady());
  }
  std::pair<Registration, std::shared_ptr<CountingWidgetFactory>> publishCounting(int number, int ranking,
                                                                                  int refusals = 0) {
    auto factory = std::make_shared<CountingWidgetFactory>(number, refusals);
    Registration registration = context.RegisterService<Widget>(
        cppmicroservices::ToFactory(factory), {{cppmicroservices::Constants::SERVICE_RANKING, ranking}});
    return {std::move(registration), factory};
  }

  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
};

// Services registered before the first request, in any order of registration:
// every request gets the best, by ranking and then by age.
TEST_F(ServiceChoice, EveryRequestGetsTheBestOfTheServicesRegisteredBeforeIt) {
  struct Case {
    int line;
    std::vector<std::pair<int, int>> services;  // number, ranking, in registration order
    int best;
  };
  const std::vector<Case> cases = {
      {__LINE__, {{1, 10}, {2, 1}}, 1},
      {__LINE__, {{1, 1}, {2, 10}}, 2},
      {__LINE__, {{1, 0}, {2, 0}, {3, 0}}, 1},
      {__LINE__, {{1, -5}, {2, 3}, {3, 3}, {4, 0}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << __FILE__ << ":" << c.line);
    tracker = std::make_shared<Tracker>();
    std::vector<Registration> registrations;
    for (const auto& [number, ranking] : c.services) {
      registrations.push_back(publish(number, ranking));
    }
    EXPECT_EQ(served(), c.best) << "the first request";
    EXPECT_EQ(served(), c.best) << "a later request";
    EXPECT_EQ(current(), c.best);
    tracker->stop();
    for (Registration& registration : registrations) {
      registration.Unregister();
    }
  }
}

TEST_F(ServiceChoice, ALaterRegistrationReplacesTheCurrentServiceOnlyWhenItRanksHigher) {
  Registration first = publish(1, 5);
  ASSERT_EQ(served(), 1);
  Registration lower = publish(2, 1);
  Registration equal = publish(3, 5);
  EXPECT_EQ(served(), 1) << "a lower or equally ranked registration leaves the current service";
  Registration higher = publish(4, 6);
  EXPECT_EQ(served(), 4);
  EXPECT_EQ(current(), 4);
}

TEST_F(ServiceChoice, ARankingChangeChoosesAgain) {
  Registration first = publish(1, 5);
  Registration second = publish(2, 1);
  ASSERT_EQ(served(), 1);
  second.SetProperties({{cppmicroservices::Constants::SERVICE_RANKING, 9}});
  EXPECT_EQ(served(), 2) << "raised above the current one";
  second.SetProperties({{cppmicroservices::Constants::SERVICE_RANKING, 7}});
  EXPECT_EQ(served(), 2) << "still the best";
  second.SetProperties({{cppmicroservices::Constants::SERVICE_RANKING, 0}});
  EXPECT_EQ(served(), 1) << "lowered below the other one";
  first.SetProperties({{cppmicroservices::Constants::SERVICE_RANKING, -1}, {"unrelated", 1}});
  EXPECT_EQ(served(), 2) << "the current one lowered below the other";
}

TEST_F(ServiceChoice, AWithdrawalTakesUpTheNextBestAndOnlyTheLastFailsTheWaitingRequests) {
  Registration best = publish(1, 10);
  Registration middle = publish(2, 5);
  Registration worst = publish(3, 0);
  ASSERT_EQ(served(), 1);

  worst.Unregister();
  EXPECT_EQ(served(), 1) << "withdrawing a service that is not current changes nothing";
  best.Unregister();
  EXPECT_EQ(served(), 2) << "withdrawing the current one takes up the best that remains, at once";

  tracker->setService(nullptr);  // hides `middle` until the next service event
  const Request waiting = request();
  ASSERT_FALSE(waiting.isReady());
  middle.Unregister();
  EXPECT_EQ(waiting.outcome(), kBroken) << "the last withdrawal fails what waits";
}

TEST_F(ServiceChoice, AWithdrawalWhileAServiceRemainsLeavesTheWaitingRequestsWaiting) {
  Registration first = publish(1, 10);
  auto [refusing, factory] = publishCounting(2, 0, 100);
  ASSERT_EQ(served(), 1);
  first.Unregister();
  const Request waiting = request();
  EXPECT_FALSE(waiting.isReady()) << "the remaining service yields nothing";
  Registration third = publish(3, -1);
  EXPECT_EQ(waiting.outcome(), "3") << "a registration serves what waits";
  refusing.Unregister();
}

// A withdrawal, a ranking change and the tracker's stop match services by what the
// tracker knows of them: none of them asks the framework for a service object.
TEST_F(ServiceChoice, RemovalsAndTheStopResolveNothing) {
  Registration current = publish(1, 10);
  ASSERT_EQ(served(), 1);
  auto [first, firstFactory] = publishCounting(2, 0);
  auto [second, secondFactory] = publishCounting(3, 0);
  first.SetProperties({{cppmicroservices::Constants::SERVICE_RANKING, -1}});
  first.Unregister();
  tracker->stop();
  EXPECT_EQ(firstFactory->gets, 0);
  EXPECT_EQ(secondFactory->gets, 0);
  second.Unregister();
  current.Unregister();
}

TEST_F(ServiceChoice, OnlyTheServiceToBeCurrentIsResolvedAndOnlyWhenSomethingNeedsIt) {
  watchIdle();
  auto [lower, lowerFactory] = publishCounting(1, 0);
  auto [higher, higherFactory] = publishCounting(2, 5);
  EXPECT_EQ(lowerFactory->gets + higherFactory->gets, 0) << "registering while nobody waits resolves nothing";
  EXPECT_EQ(current(), 2) << "getService resolves the best";
  EXPECT_EQ(served(), 2);
  EXPECT_EQ(higherFactory->gets, 1);
  EXPECT_EQ(lowerFactory->gets, 0) << "a service that is never to be current is never resolved";

  auto [best, bestFactory] = publishCounting(3, 9);
  EXPECT_EQ(bestFactory->gets, 0) << "a better registration replaces the current service when something needs it";
  EXPECT_EQ(served(), 3);
  EXPECT_EQ(bestFactory->gets, 1);
  EXPECT_EQ(lowerFactory->gets, 0);
  tracker->stop();
  best.Unregister();
  higher.Unregister();
  lower.Unregister();
}

// A service whose resolution yields nothing is tried again by the next request
// that has to wait, and at the next service event; the next best is tried meanwhile.
TEST_F(ServiceChoice, AServiceThatYieldedNothingIsTriedAgain) {
  struct Case {
    int line;
    const char* retriedBy;
  };
  const std::vector<Case> cases = {{__LINE__, "request"}, {__LINE__, "event"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << __FILE__ << ":" << c.line << " retried by " << c.retriedBy);
    tracker = std::make_shared<Tracker>();
    auto [refusing, factory] = publishCounting(1, 10, 1);
    const Request first = request();
    EXPECT_FALSE(first.isReady()) << "the only service yielded nothing";
    EXPECT_EQ(factory->gets, 1);
    Registration unrelated;
    if (std::string(c.retriedBy) == "request") {
      EXPECT_EQ(served(), 1);
    } else {
      unrelated = publish(2, -3);
      EXPECT_EQ(current(), 1) << "the event retried the better service, not the new one";
    }
    EXPECT_EQ(first.outcome(), "1") << "the request that waited is served too";
    EXPECT_EQ(factory->gets, 2);
    tracker->stop();
    if (unrelated) {
      unrelated.Unregister();
    }
    refusing.Unregister();
  }
}

TEST_F(ServiceChoice, TheNextBestServesWhileTheBestYieldsNothing) {
  auto [refusing, factory] = publishCounting(1, 10, 100);
  Registration next = publish(2, 0);
  EXPECT_EQ(served(), 2);
  EXPECT_EQ(factory->gets, 1);
  tracker->stop();
  refusing.Unregister();
}

// A service factory that runs `during` inside its first GetService (or inside
// every one, as a component that is activated each time it is got after being
// released): a service event that reaches the tracker while it resolves this
// service.
class EventfulWidgetFactory final : public WidgetServiceFactory {
 public:
  EventfulWidgetFactory(int number, std::function<void()> during, bool everyTime = false)
      : number(number), during(std::move(during)), everyTime(everyTime) {}
  cppmicroservices::InterfaceMapConstPtr GetService(const cppmicroservices::Bundle&,
                                                    const cppmicroservices::ServiceRegistrationBase&) override {
    if (during) {
      (everyTime ? during : std::exchange(during, nullptr))();
    }
    return widgetNumbered(number);
  }

 private:
  const int number;
  std::function<void()> during;
  const bool everyTime;
};

// While a service is being resolved (no lock held), a service event changes the
// set: the object got goes unused and the choice is made again.
TEST_F(ServiceChoice, AResolutionOvertakenByAServiceEventChoosesAgain) {
  Registration better;
  auto raising = std::make_shared<EventfulWidgetFactory>(1, [&] { better = publish(2, 10); });
  Registration first = context.RegisterService<Widget>(cppmicroservices::ToFactory(raising),
                                                       {{cppmicroservices::Constants::SERVICE_RANKING, 5}});
  EXPECT_EQ(served(), 2) << "a better service registered meanwhile";

  tracker->setService(nullptr);
  Registration withdrawing;
  auto leaving = std::make_shared<EventfulWidgetFactory>(3, [&] { withdrawing.Unregister(); });
  withdrawing = context.RegisterService<Widget>(cppmicroservices::ToFactory(leaving),
                                                {{cppmicroservices::Constants::SERVICE_RANKING, 20}});
  EXPECT_EQ(current(), 2) << "the service withdrawn while it was resolved is not installed";
  tracker->stop();
  better.Unregister();
  first.Unregister();
}

// Service events that GetService itself delivers, as a provider activated on demand
// does: the resolution does not nest (the framework would refuse the recursive
// GetService and the service would be passed over), and a property change that
// leaves the ranking alone chooses nothing anew.
TEST_F(ServiceChoice, EventsDeliveredInsideGetServiceLeaveTheResolvedServiceCurrent) {
  struct Case {
    int line;
    const char* event;
  };
  // Its own property change comes at each activation, as Declarative Services
  // sends it; a resolution that dropped the object would activate it again.
  const std::vector<Case> cases = {{__LINE__, "a lower registration"}, {__LINE__, "its own property change"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << __FILE__ << ":" << c.line << " " << c.event);
    tracker = std::make_shared<Tracker>();
    Registration resolving;
    Registration lower;
    const bool registers = std::string(c.event) == "a lower registration";
    auto factory = std::make_shared<EventfulWidgetFactory>(
        1,
        [&] {
          if (registers) {
            lower = publish(2, -5);
          } else {
            resolving.SetProperties({{cppmicroservices::Constants::SERVICE_RANKING, 5}, {"activated", true}});
          }
        },
        !registers);
    resolving = context.RegisterService<Widget>(cppmicroservices::ToFactory(factory),
                                                {{cppmicroservices::Constants::SERVICE_RANKING, 5}});
    const Request waiting = request();
    EXPECT_EQ(waiting.outcome(), "1");
    EXPECT_EQ(current(), 1);
    tracker->stop();
    if (lower) {
      lower.Unregister();
    }
    resolving.Unregister();
  }
}

// A direct installation or clear holds until the next service event; then the best
// registered service is current again.
TEST_F(ServiceChoice, ADirectInstallationOrClearHoldsUntilTheNextServiceEvent) {
  struct Case {
    int line;
    bool clear;
  };
  for (const Case& c : {Case{__LINE__, false}, Case{__LINE__, true}}) {
    SCOPED_TRACE(::testing::Message() << __FILE__ << ":" << c.line);
    tracker = std::make_shared<Tracker>();
    Registration best = publish(1, 10);
    ASSERT_EQ(served(), 1);
    tracker->setService(c.clear ? nullptr : std::make_shared<NumberedWidget>(7));
    EXPECT_EQ(served(), c.clear ? -1 : 7);
    Registration lower = publish(2, 0);
    EXPECT_EQ(current(), 1) << "the next service event makes the best registered service current again";
    tracker->stop();
    lower.Unregister();
    best.Unregister();
  }
}

}  // namespace
}  // namespace connector::testing
