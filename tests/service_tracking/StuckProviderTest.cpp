// A provider whose activation does not return (a service factory's GetService
// that blocks) costs only the requests that wait for that service while it is
// the best, and the thread inside it: a better registration, the stuck
// service's withdrawal or the end of its framework's run serves the waiting and
// new requests at once; what the stuck call returns later goes unused. Also:
// whatever a service factory throws is contained where the tracker resolves it.
#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/ServiceFactory.h>
#include <cppmicroservices/ServiceInterface.h>
#include <gtest/gtest.h>
#include <foundation/cppmicroservices/Framework.hpp>

#include <connector/us_common/FactoryTracker.hpp>

#include "Expect.hpp"
#include "Outcome.hpp"
#include "RunningFramework.hpp"
#include "ThreadEnd.hpp"

namespace connector::testing {
namespace {

using Tracker = us_common::FactoryTracker<Widget>;
using WidgetPtr = std::shared_ptr<Widget>;
using Registration = cppmicroservices::ServiceRegistration<Widget>;

// A service factory whose GetService opens `entered` and then blocks until
// `release` opens (for at most kHangBound), then yields widget `number`.
class StuckWidgetFactory final : public WidgetServiceFactory {
 public:
  explicit StuckWidgetFactory(int number) : number(number) {}
  cppmicroservices::InterfaceMapConstPtr GetService(const cppmicroservices::Bundle&,
                                                    const cppmicroservices::ServiceRegistrationBase&) override {
    ++gets;
    entered.open();
    EXPECT_TRUE(release.waitFor(kHangBound)) << "the stuck provider was never released";
    return widgetNumbered(number);
  }

  const int number;
  std::atomic<int> gets{0};
  Gate entered;
  Gate release;
};

// A request's outcome as its continuation records it, on whichever thread
// resolves it: the widget's number, the error text, or "waiting".
class Request {
 public:
  explicit Request(Tracker::ServiceFuture future) {
    future.attach([seen = seen](Tracker::ServiceFuture& resolved) {
      std::string outcome = outcomeOf(resolved, [](const WidgetPtr& w) { return std::to_string(w->number()); });
      const std::lock_guard<std::mutex> lock(seen->mutex);
      seen->outcome = std::move(outcome);
    });
  }
  std::string outcome() const {
    const std::lock_guard<std::mutex> lock(seen->mutex);
    return seen->outcome.value_or("waiting");
  }

 private:
  struct Seen {
    std::mutex mutex;  // guards outcome
    std::optional<std::string> outcome;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// While the first request's thread is stuck inside the best service's GetService,
// `whileStuck` acts on another thread; `waiting` is a request made meanwhile.
struct Scenario {
  std::optional<RunningFramework> framework{std::in_place};
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  std::vector<Registration> registrations;

  Registration publish(int number, int ranking) {
    return framework->context().RegisterService<Widget>(std::make_shared<NumberedWidget>(number),
                                                        {{cppmicroservices::Constants::SERVICE_RANKING, ranking}});
  }
  int current() const {
    const WidgetPtr service = tracker->getService();
    return service ? service->number() : -1;
  }
  std::string served() const { return Request(tracker->getServiceFuture()).outcome(); }
};

TEST(StuckProvider, CostsOnlyTheRequestsThatWaitForItWhileItIsTheBest) {
  struct Case {
    int line;
    const char* what;
    std::function<void(Scenario&, Registration& stuck)> whileStuck;
    const char* before;   // the request made while stuck, before whileStuck
    const char* during;   // a request made after whileStuck, still while stuck
    const char* current;  // the current service once the stuck call returned
  };
  const std::vector<Case> cases = {
      {__LINE__, "nothing happens: the slow activation serves those who wait for it", [](Scenario&, Registration&) {},
       "waiting", "waiting", "1"},
      {__LINE__, "a better service registers",
       [](Scenario& s, Registration&) { s.registrations.push_back(s.publish(2, 10)); }, "2", "2", "2"},
      {__LINE__, "the stuck service is withdrawn, a lower one remains",
       [](Scenario& s, Registration& stuck) {
         s.registrations.push_back(s.publish(3, 0));
         stuck.Unregister();
       },
       "3", "3", "3"},
      {__LINE__, "its framework stops and another one starts with a provider",
       [](Scenario& s, Registration&) {
         s.framework.reset();
         s.framework.emplace();
         s.registrations.push_back(s.publish(4, 0));
       },
       kBroken, "4", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << __FILE__ << ":" << c.line << " " << c.what);
    Scenario s;
    auto factory = std::make_shared<StuckWidgetFactory>(1);
    Registration stuck = s.framework->context().RegisterService<Widget>(
        cppmicroservices::ToFactory(factory), {{cppmicroservices::Constants::SERVICE_RANKING, 5}});

    std::optional<Request> first;
    Gate returned;
    std::thread requester([&] {
      first.emplace(s.tracker->getServiceFuture());  // starts watching; resolves the stuck service here
      returned.open();
    });
    if (!factory->entered.waitFor(kHangBound)) {
      failAsHung("the first request did not resolve the registered service");
    }
    const Request before(s.tracker->getServiceFuture());
    EXPECT_EQ(before.outcome(), "waiting") << "no service is current while the best one is being activated";
    EXPECT_EQ(s.current(), -1);

    c.whileStuck(s, stuck);
    const Request during(s.tracker->getServiceFuture());
    EXPECT_EQ(before.outcome(), c.before);
    EXPECT_EQ(during.outcome(), c.during);
    if (std::string(c.during) != "waiting") {
      EXPECT_EQ(s.current(), std::stoi(c.during)) << "the factory read without waiting";
    }

    factory->release.open();
    joinOrFailAsHung(requester, returned, "the stuck request's thread");
    EXPECT_EQ(before.outcome(), std::string(c.before) == "waiting" ? c.current : c.before);
    EXPECT_EQ(first->outcome(), before.outcome()) << "the stuck thread's own request";
    EXPECT_EQ(s.current(), std::stoi(c.current)) << "what the stuck call returned late is never installed over "
                                                    "a better choice";
    EXPECT_EQ(factory->gets.load(), 1) << "the stuck service was resolved again while its activation was in flight";

    s.tracker->stop();
    for (Registration& r : s.registrations) {
      r.Unregister();
    }
    try {
      stuck.Unregister();
    } catch (const std::logic_error&) {
      // withdrawn by the case itself
    }
  }
}

// The stuck call's late result goes unused while a better service is current;
// once that one is withdrawn, the stuck service (its activation over) is resolved
// again and serves.
TEST(StuckProvider, ServesOnceTheBetterOneIsWithdrawnAfterItsLateReturn) {
  Scenario s;
  auto factory = std::make_shared<StuckWidgetFactory>(1);
  Registration stuck = s.framework->context().RegisterService<Widget>(
      cppmicroservices::ToFactory(factory), {{cppmicroservices::Constants::SERVICE_RANKING, 5}});
  Gate returned;
  std::thread requester([&] {
    (void)s.tracker->getServiceFuture();
    returned.open();
  });
  if (!factory->entered.waitFor(kHangBound)) {
    failAsHung("the first request did not resolve the registered service");
  }
  Registration better = s.publish(2, 10);
  EXPECT_EQ(s.served(), "2");
  factory->release.open();
  joinOrFailAsHung(requester, returned, "the stuck request's thread");
  EXPECT_EQ(s.current(), 2);

  better.Unregister();
  EXPECT_EQ(s.served(), "1") << "the stuck service, its mark cleared by its late return, serves";
  EXPECT_EQ(factory->gets.load(), 2) << "its late object was released, so it is got again";
  s.tracker->stop();
  stuck.Unregister();
}

// A provider whose activation registers a better one, whose own activation uses
// the first: the better one is activated after the first one's activation, not
// inside it (where the framework would refuse its nested GetService of the
// first), and serves.
class UsingFactory final : public WidgetServiceFactory {
 public:
  UsingFactory(const cppmicroservices::BundleContext& context, const cppmicroservices::ServiceReference<Widget>& used)
      : context(context), used(used) {}
  cppmicroservices::InterfaceMapConstPtr GetService(const cppmicroservices::Bundle&,
                                                    const cppmicroservices::ServiceRegistrationBase&) override {
    if (!context.GetService(used)) {
      ++refused;
      return nullptr;
    }
    return widgetNumbered(2);
  }
  cppmicroservices::BundleContext context;
  cppmicroservices::ServiceReference<Widget> used;
  std::atomic<int> refused{0};
};

class RegisteringFactory final : public WidgetServiceFactory {
 public:
  explicit RegisteringFactory(cppmicroservices::BundleContext context) : context(std::move(context)) {}
  cppmicroservices::InterfaceMapConstPtr GetService(const cppmicroservices::Bundle&,
                                                    const cppmicroservices::ServiceRegistrationBase&) override {
    if (!registered) {
      registered = std::make_shared<UsingFactory>(context, self);
      registration = context.RegisterService<Widget>(cppmicroservices::ToFactory(registered),
                                                     {{cppmicroservices::Constants::SERVICE_RANKING, 10}});
    }
    return widgetNumbered(1);
  }
  cppmicroservices::BundleContext context;
  cppmicroservices::ServiceReference<Widget> self;
  std::shared_ptr<UsingFactory> registered;
  Registration registration;
};

TEST(ActivationThatRegisters, ABetterProviderIsActivatedAfterItNotInsideIt) {
  Scenario s;
  auto first = std::make_shared<RegisteringFactory>(s.framework->context());
  Registration firstRegistration = s.framework->context().RegisterService<Widget>(
      cppmicroservices::ToFactory(first), {{cppmicroservices::Constants::SERVICE_RANKING, 5}});
  first->self = firstRegistration.GetReference();
  EXPECT_EQ(s.served(), "2") << "the better provider registered during the activation serves";
  ASSERT_TRUE(first->registered);
  EXPECT_EQ(first->registered->refused.load(), 0) << "it was activated inside the first one's activation";
  EXPECT_EQ(s.current(), 2);
  s.tracker->stop();
  first->registration.Unregister();
  firstRegistration.Unregister();
}

// A service factory whose first GetService fails as `how` says; later ones yield
// widget `number`.
enum class Failure { StdException, NotAStdException, ThreadExit, ThreadCancel };

inline void PrintTo(Failure failure, std::ostream* out) {
  static const char* const names[] = {"a std::exception", "an int", "pthread_exit", "pthread_cancel"};
  *out << names[static_cast<int>(failure)];
}

class FailingWidgetFactory final : public WidgetServiceFactory {
 public:
  FailingWidgetFactory(int number, Failure how) : number(number), how(how) {}
  cppmicroservices::InterfaceMapConstPtr GetService(const cppmicroservices::Bundle&,
                                                    const cppmicroservices::ServiceRegistrationBase&) override {
    if (gets++ == 0) {
      switch (how) {
        case Failure::StdException:
          throw std::runtime_error("activation failed");
        case Failure::NotAStdException:
          throw 42;  // NOLINT(hicpp-exception-baseclass): the foreign exception under test
        case Failure::ThreadExit:
          endThisThread(ThreadEnd::Exit);
          break;
        case Failure::ThreadCancel:
          inside.open();
          endThisThread(ThreadEnd::Cancel);
          break;
      }
    }
    return widgetNumbered(number);
  }

  const int number;
  const Failure how;
  std::atomic<int> gets{0};
  Gate inside;
};

class ProviderFailure : public ::testing::TestWithParam<Failure> {};

// Whatever the best service's GetService does to fail (throw anything, end the
// thread), no call of the tracker lets it out: a thrown service is passed over
// for the next best, an ended thread leaves the service to be tried again, and
// the service serves once it yields an object.
TEST_P(ProviderFailure, IsContainedWhereTheTrackerResolves) {
  Scenario s;
  auto factory = std::make_shared<FailingWidgetFactory>(1, GetParam());
  Registration failing = s.framework->context().RegisterService<Widget>(
      cppmicroservices::ToFactory(factory), {{cppmicroservices::Constants::SERVICE_RANKING, 5}});
  const bool endsThread = GetParam() == Failure::ThreadExit || GetParam() == Failure::ThreadCancel;
  if (!endsThread) {
    s.registrations.push_back(s.publish(2, 0));
    std::string first;
    EXPECT_NO_THROW(first = s.served());
    EXPECT_EQ(first, "2") << "the next best serves while the best fails";
    // The next service event tries the failed one again.
    s.registrations.push_back(s.publish(3, -5));
    EXPECT_EQ(s.current(), 1);
  } else {
    std::thread ending([&] {
      (void)s.tracker->getServiceFuture();
      ADD_FAILURE() << "the thread went on past GetService";
    });
    if (GetParam() == Failure::ThreadCancel) {
      ASSERT_TRUE(factory->inside.waitFor(kHangBound)) << "GetService was not called";
      ::pthread_cancel(ending.native_handle());
    }
    ending.join();
    std::string later;
    EXPECT_NO_THROW(later = s.served());
    EXPECT_EQ(later, "1") << "the service whose GetService ended a thread is tried again";
  }
  EXPECT_EQ(factory->gets.load(), 2);
  s.tracker->stop();
  for (Registration& r : s.registrations) {
    r.Unregister();
  }
  failing.Unregister();
}

std::string nameOf(const ::testing::TestParamInfo<Failure>& info) {
  static const char* const names[] = {"StdException", "NotAStdException", "PthreadExit", "PthreadCancel"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryWay, ProviderFailure,
                         ::testing::Values(Failure::StdException, Failure::NotAStdException, Failure::ThreadExit,
                                           Failure::ThreadCancel),
                         nameOf);

// The framework takes a service whose ranking is not an int, when it is the only
// one of its interface, and orders it as 0: the tracker serves it.
TEST(ServiceRanking, ThatIsNotAnIntCountsAsZero) {
  Scenario s;
  Registration odd = s.framework->context().RegisterService<Widget>(
      std::make_shared<NumberedWidget>(7), {{cppmicroservices::Constants::SERVICE_RANKING, std::string("high")}});
  std::string outcome;
  EXPECT_NO_THROW(outcome = s.served());
  EXPECT_EQ(outcome, "7");
  s.tracker->stop();
  odd.Unregister();
}

}  // namespace
}  // namespace connector::testing
