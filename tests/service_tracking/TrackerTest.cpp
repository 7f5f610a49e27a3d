// The service tracker: ready and waiting requests, their order and thread,
// clearing, discovery through the framework, and a failing start.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ServiceFactory.h>
#include <gtest/gtest.h>

#include <connector/us_common/MicroServiceFactoryWrapper.hpp>
#include <foundation/cppmicroservices/Framework.hpp>

#include "Expect.hpp"
#include "Latch.hpp"
#include "Outcome.hpp"
#include "RunningFramework.hpp"
#include "Sleeping.hpp"

namespace connector::testing {
namespace {

using Tracker = us_common::FactoryTracker<Widget>;
using WidgetFuture = Tracker::ServiceFuture;
using WidgetPtr = std::shared_ptr<Widget>;

WidgetPtr widget(int n) { return std::make_shared<NumberedWidget>(n); }

// What a continuation attached to a tracker's future saw: the widget number (or
// the error text), the thread it ran on, and which request it belongs to (0 for
// the first attached, 1 for the next, ...).
struct Outcome {
  std::string what;
  std::thread::id thread;
  int request;
};

class Outcomes {
 public:
  void attach(WidgetFuture future) {
    const int request = attached++;
    future.then([this, request](WidgetFuture& resolved) {
      std::string what = outcomeOf(resolved, [](const WidgetPtr& w) { return std::to_string(w->number()); });
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back({what, std::this_thread::get_id(), request});
    });
  }
  // The requests in the order their continuations ran.
  std::vector<int> order() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> result;
    for (const Outcome& o : seen) result.push_back(o.request);
    return result;
  }
  Strings whats() {
    std::lock_guard<std::mutex> lock(mutex);
    Strings result;
    for (const Outcome& o : seen) result.push_back(o.what);
    return result;
  }
  std::vector<Outcome> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

 private:
  int attached = 0;  // attach() runs on the test's thread only
  std::mutex mutex;  // guards seen
  std::vector<Outcome> seen;
};

class TrackerTest : public WidgetServicesTest {
 protected:
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  Outcomes outcomes;
};

TEST_F(TrackerTest, KnownServiceGivesAReadyFutureAndStartsNothing) {
  const WidgetPtr w = widget(1);
  tracker->setService(w);
  EXPECT_EQ(tracker->getServiceFuture().get(), w);
  auto later = publish(2);
  EXPECT_EQ(tracker->getService(), w) << "the watcher was started although a service was known";
}

TEST_F(TrackerTest, WaitingRequestsAreServedInOrderOnTheSupplyingThreadBeforeItReturns) {
  for (int i = 0; i < 3; ++i) {
    outcomes.attach(tracker->getServiceFuture());
  }
  ASSERT_EQ(outcomes.whats(), Strings{}) << "requests must wait while no service is known";
  std::thread::id supplier;
  Strings seenWhenSetReturned;
  runOnAnotherThread(
      [&] {
        supplier = std::this_thread::get_id();
        tracker->setService(widget(5));
        seenWhenSetReturned = outcomes.whats();
      },
      "setService on another thread did not return");
  EXPECT_EQ(seenWhenSetReturned, (Strings{"5", "5", "5"}));
  EXPECT_EQ(outcomes.order(), (std::vector<int>{0, 1, 2})) << "the oldest request must be served first";
  for (const Outcome& o : outcomes.all()) {
    EXPECT_EQ(o.thread, supplier);
  }
}

TEST_F(TrackerTest, ClearingFailsTheWaitingRequestsAndLaterOnesWaitAgain) {
  outcomes.attach(tracker->getServiceFuture());
  outcomes.attach(tracker->getServiceFuture());
  tracker->setService(nullptr);
  EXPECT_EQ(outcomes.whats(), (Strings{kBroken, kBroken}));
  outcomes.attach(tracker->getServiceFuture());
  EXPECT_EQ(outcomes.whats().size(), 2u) << "a request after clearing must wait";
  tracker->setService(widget(1));
  EXPECT_EQ(outcomes.whats().back(), "1");
}

TEST_F(TrackerTest, ClearingWithNothingWaitingOnlyForgetsTheService) {
  tracker->setService(widget(1));
  tracker->setService(nullptr);
  EXPECT_EQ(tracker->getService(), nullptr);
}

TEST_F(TrackerTest, ServicesAlreadyRegisteredResolveTheFirstRequestAtOnce) {
  auto low = publish(1, 0);
  auto high = publish(2, 10);
  EXPECT_EQ(tracker->getServiceFuture().get()->number(), 2) << "the best service the scan reports";
  EXPECT_EQ(tracker->getService()->number(), 2);
}

TEST_F(TrackerTest, RegistrationServesAndTheLastUnregistrationClears) {
  outcomes.attach(tracker->getServiceFuture());
  auto first = publish(1);
  EXPECT_EQ(outcomes.whats(), Strings{"1"});
  first.Unregister();
  EXPECT_EQ(tracker->getService(), nullptr);
  outcomes.attach(tracker->getServiceFuture());
  EXPECT_EQ(outcomes.whats().size(), 1u);
  auto third = publish(3);
  EXPECT_EQ(outcomes.whats(), (Strings{"1", "3"}));
}

// The old service's destructor calls the tracker: it must run after the lock is
// released (else it would deadlock), on the thread that replaced it.
TEST_F(TrackerTest, PreviousServiceIsReleasedUnlockedOnTheReplacingThread) {
  struct CallsBack final : Widget {
    CallsBack(std::shared_ptr<Tracker> tracker, std::thread::id& destroyedOn)
        : tracker(std::move(tracker)), destroyedOn(destroyedOn) {}
    ~CallsBack() override {
      try {
        tracker->getService();  // may resolve a registered service, which may throw
      } catch (const std::exception& error) {
        ADD_FAILURE() << "getService threw " << error.what();
      }
      destroyedOn = std::this_thread::get_id();
    }
    int number() const override { return 0; }
    std::shared_ptr<Tracker> tracker;
    std::thread::id& destroyedOn;
  };
  std::thread::id destroyedOn;
  tracker->setService(std::make_shared<CallsBack>(tracker, destroyedOn));
  std::thread::id replacer;
  runOnAnotherThread(
      [&] {
        replacer = std::this_thread::get_id();
        tracker->setService(widget(1));
      },
      "the replacing setService did not return");
  EXPECT_EQ(destroyedOn, replacer);
}

// A continuation run by setService calls the tracker again.
TEST_F(TrackerTest, ContinuationMayCallTheTrackerAgain) {
  WidgetPtr seenInside;
  Strings nested;
  tracker->getServiceFuture().then([&](WidgetFuture& resolved) {
    resolved.get();
    seenInside = tracker->getService();
    tracker->getServiceFuture().then(
        [&](WidgetFuture& again) { nested.push_back(std::to_string(again.get()->number())); });
  });
  tracker->setService(widget(9));
  ASSERT_NE(seenInside, nullptr);
  EXPECT_EQ(seenInside->number(), 9);
  EXPECT_EQ(nested, Strings{"9"});
}

TEST_F(TrackerTest, DestructionFailsTheWaitingRequests) {
  outcomes.attach(tracker->getServiceFuture());
  outcomes.attach(tracker->getServiceFuture());
  tracker.reset();
  EXPECT_EQ(outcomes.whats(), (Strings{kBroken, kBroken}));
}

TEST_F(TrackerTest, StopReportsTheRegisteredServicesAsRemoved) {
  auto registration = publish(1);
  ASSERT_EQ(tracker->getServiceFuture().get()->number(), 1);
  tracker->stop();
  EXPECT_EQ(tracker->getService(), nullptr);
}

// The ready path without a future (withService): which service a request uses,
// and when a replaced service is released.

// A widget that records where it was destroyed, and refuses use after that.
struct Recorded final : Widget {
  struct Record {
    std::atomic<bool> destroyed{false};
    std::thread::id on;
  };
  Recorded(int n, Record& record) : n(n), record(record) {}
  ~Recorded() override {
    record.on = std::this_thread::get_id();
    record.destroyed = true;
  }
  int number() const override {
    EXPECT_FALSE(record.destroyed.load()) << "a destroyed widget was used";
    return n;
  }
  int n;
  Record& record;
};

int numberNow(Tracker& tracker) {
  int seen = -1;
  EXPECT_TRUE(tracker.withService([&](Widget& w) { seen = w.number(); }));
  return seen;
}

TEST_F(TrackerTest, WithServiceCallsNothingWithoutAService) {
  bool called = false;
  EXPECT_FALSE(tracker->withService([&](Widget&) { called = true; }));
  tracker->setService(widget(1));
  tracker->setService(nullptr);
  EXPECT_FALSE(tracker->withService([&](Widget&) { called = true; }));
  EXPECT_FALSE(called);
}

// Requests on other threads are inside their use of successive services (more of
// them than the tracker keeps holders for) while each is replaced: every replaced
// service stays alive until its own request has finished, and is then destroyed on
// that request's thread; a request that starts after setService returned already
// uses the new service.
TEST_F(TrackerTest, ReplacedServicesLiveUntilTheirRequestsFinishAndDieThere) {
  constexpr int kInFlight = 6;
  std::vector<Recorded::Record> records(kInFlight + 1);
  std::vector<Gate> entered(kInFlight);
  std::vector<Gate> proceed(kInFlight);
  std::vector<std::thread::id> threadOf(kInFlight);
  std::vector<int> used(kInFlight, -1);
  std::vector<std::thread> requests;
  requests.reserve(kInFlight);
  tracker->setService(std::make_shared<Recorded>(0, records[0]));
  for (int i = 0; i < kInFlight; ++i) {
    requests.emplace_back([&, i] {
      threadOf[i] = std::this_thread::get_id();
      tracker->withService([&](Widget& w) {
        used[i] = w.number();
        entered[i].open();
        proceed[i].wait();
        used[i] = w.number();  // still alive: fails inside number() otherwise
      });
    });
    entered[i].wait();
    tracker->setService(std::make_shared<Recorded>(i + 1, records[i + 1]));
    EXPECT_EQ(numberNow(*tracker), i + 1) << "a request after setService returned uses the new service";
    EXPECT_FALSE(records[i].destroyed.load()) << "service " << i << " released while its request runs";
  }
  for (int i = kInFlight - 1; i >= 0; --i) {
    proceed[i].open();
    requests[i].join();
    EXPECT_EQ(used[i], i);
    EXPECT_TRUE(records[i].destroyed.load()) << "service " << i << " outlived its last request";
    EXPECT_EQ(records[i].on, threadOf[i]) << "service " << i << " must die with its last request";
  }
  EXPECT_FALSE(records[kInFlight].destroyed.load());
  tracker->setService(nullptr);
  EXPECT_TRUE(records[kInFlight].destroyed.load());
}

// Inside its use, a request replaces the service and asks again on the same
// thread: the inner request uses the new service, the outer one keeps the old
// service alive until it returns, and the old one is then destroyed here.
TEST_F(TrackerTest, RequestThatReplacesTheServiceKeepsItsOwnUntilItReturns) {
  Recorded::Record old;
  Recorded::Record replacement;
  tracker->setService(std::make_shared<Recorded>(1, old));
  int inner = -1;
  bool aliveAfterReplacing = false;
  EXPECT_TRUE(tracker->withService([&](Widget& w) {
    tracker->setService(std::make_shared<Recorded>(2, replacement));
    inner = numberNow(*tracker);
    aliveAfterReplacing = !old.destroyed.load();
    EXPECT_EQ(w.number(), 1);
  }));
  EXPECT_EQ(inner, 2);
  EXPECT_TRUE(aliveAfterReplacing);
  EXPECT_TRUE(old.destroyed.load());
  EXPECT_EQ(old.on, std::this_thread::get_id());
  EXPECT_EQ(numberNow(*tracker), 2);
  tracker->setService(nullptr);  // the records go before the tracker
}

// Many threads on the ready path while the service is replaced and cleared, for
// ThreadSanitizer and AddressSanitizer: no service is used after its release, and
// every service is released.
TEST_F(TrackerTest, ReadyPathFromManyThreadsWhileServicesChange) {
  constexpr int kThreads = 6;
  constexpr int kReplacements = 300;
  std::vector<Recorded::Record> records(kReplacements);
  std::atomic<bool> done{false};
  std::vector<std::thread> requests;
  requests.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    requests.emplace_back([&] {
      while (!done.load()) {
        tracker->withService([](Widget& w) { w.number(); });
      }
    });
  }
  for (int i = 0; i < kReplacements; ++i) {
    tracker->setService(i % 3 == 2 ? nullptr : std::make_shared<Recorded>(i, records[i]));
  }
  tracker->setService(nullptr);
  done = true;
  for (std::thread& t : requests) t.join();
  for (int i = 0; i < kReplacements; ++i) {
    EXPECT_EQ(records[i].destroyed.load(), i % 3 != 2) << "service " << i;
  }
}

// Only the first start reports that there is no framework; later requests that
// wait try again, silently, and watch a framework once one exists.
TEST(TrackerWithoutFramework, OnlyTheFirstStartThrowsAndLaterRequestsWatchAFrameworkOnceOneExists) {
  auto tracker = std::make_shared<Tracker>();
  EXPECT_EQ(runtimeErrorOf([&] { tracker->getServiceFuture(); }), "Invalid CppMicroServices framework");
  Outcomes outcomes;
  EXPECT_NO_THROW(outcomes.attach(tracker->getServiceFuture())) << "still no framework: the request waits";

  RunningFramework framework;
  auto context = framework.context();
  auto early = context.RegisterService<Widget>(std::make_shared<NumberedWidget>(1));
  EXPECT_EQ(outcomes.whats(), Strings{}) << "nobody watches until a request has to wait";
  outcomes.attach(tracker->getServiceFuture());
  EXPECT_EQ(outcomes.whats(), (Strings{"1", "1"})) << "the start's scan serves both waiting requests";
  early.Unregister();
  outcomes.attach(tracker->getServiceFuture());
  auto later = context.RegisterService<Widget>(std::make_shared<NumberedWidget>(2));
  EXPECT_EQ(outcomes.whats(), (Strings{"1", "1", "2"}));
}

// What a framework stop does to the tracker: a service that came from the
// framework stops being current, one installed with setService stays; requests
// waiting then fail on the shutdown thread; the next request that waits watches
// the framework again.
TEST_F(TrackerTest, AStopDropsTheFrameworksServiceButNotAnInstalledOne) {
  struct Case {
    const char* name;
    bool installed;
  };
  for (const Case& c : {Case{"discovered", false}, Case{"installed", true}}) {
    SCOPED_TRACE(c.name);
    RunningFramework own;
    auto ownContext = own.context();
    auto fresh = std::make_shared<Tracker>();
    auto registration = ownContext.RegisterService<Widget>(std::make_shared<NumberedWidget>(1));
    ASSERT_EQ(fresh->getServiceFuture().get()->number(), 1);
    if (c.installed) fresh->setService(widget(7));
    cppmicroservices::Framework framework(ownContext.GetBundle());
    framework.Stop();
    framework.WaitForStop(std::chrono::milliseconds(0));
    const WidgetPtr current = fresh->getService();
    if (c.installed) {
      ASSERT_NE(current, nullptr);
      EXPECT_EQ(current->number(), 7);
    } else {
      EXPECT_EQ(current, nullptr);
    }
  }
}

TEST_F(TrackerTest, AStopFailsTheWaitingRequestsOnTheShutdownThreadAndARestartIsWatchedAfresh) {
  outcomes.attach(tracker->getServiceFuture());
  outcomes.attach(tracker->getServiceFuture());
  cppmicroservices::Framework fw(context.GetBundle());
  fw.Stop();
  fw.WaitForStop(std::chrono::milliseconds(0));
  const std::vector<Outcome> failed = outcomes.all();
  ASSERT_EQ(failed.size(), 2u);
  for (const Outcome& o : failed) {
    EXPECT_EQ(o.what, kBroken);
    EXPECT_NE(o.thread, std::this_thread::get_id()) << "failed on the framework's shutdown thread";
  }
  outcomes.attach(tracker->getServiceFuture());  // the framework is stopped: it waits
  fw.Start();
  auto restarted = fw.GetBundleContext();
  auto registration = restarted.RegisterService<Widget>(std::make_shared<NumberedWidget>(3));
  EXPECT_EQ(outcomes.whats().size(), 2u) << "nobody watches the restarted framework yet";
  outcomes.attach(tracker->getServiceFuture());
  EXPECT_EQ(outcomes.whats(), (Strings{kBroken, kBroken, "3", "3"}));
}

// A widget service whose object is made by a factory that holds its first
// GetService (the watcher's, inside a start's scan: a start paused in the middle
// of its scan, before it has reported anything), or the one given, until
// released. The factory shares its state: the framework may ask it again after
// the test (the tracker's teardown scans).
class HeldScan {
 public:
  explicit HeldScan(cppmicroservices::BundleContext context, int heldCall = 1)
      : state(std::make_shared<State>(heldCall)),
        registration(context.RegisterService<Widget>(cppmicroservices::ToFactory(std::make_shared<Factory>(state)))) {}
  void unregister() { registration.Unregister(); }
  bool waitUntilInside() { return state->inside.wait(); }
  void release() { state->released.countDown(); }
  int made() const { return state->calls.load(); }

 private:
  struct State {
    explicit State(int heldCall) : heldCall(heldCall) {}
    const int heldCall;
    Latch inside{1};
    Latch released{1};
    std::atomic<int> calls{0};
  };
  struct Factory final : cppmicroservices::ServiceFactory {
    explicit Factory(std::shared_ptr<State> state) : state(std::move(state)) {}
    cppmicroservices::InterfaceMapConstPtr GetService(const cppmicroservices::Bundle&,
                                                      const cppmicroservices::ServiceRegistrationBase&) override {
      if (state->calls.fetch_add(1) + 1 == state->heldCall) {
        state->inside.countDown();
        EXPECT_TRUE(state->released.wait());
      }
      return cppmicroservices::MakeInterfaceMap<Widget>(std::make_shared<NumberedWidget>(7));
    }
    void UngetService(const cppmicroservices::Bundle&, const cppmicroservices::ServiceRegistrationBase&,
                      const cppmicroservices::InterfaceMapConstPtr&) override {}
    const std::shared_ptr<State> state;
  };

  const std::shared_ptr<State> state;
  cppmicroservices::ServiceRegistration<Widget> registration;
};

// A request that waits while the first start is still scanning queues and returns
// at once: one start, one listener and one scan, whose report serves both.
TEST_F(TrackerTest, ASecondRequestDuringTheFirstStartsScanStartsNothing) {
  HeldScan held(context);
  std::optional<WidgetFuture> first;
  std::thread starting([&] { first.emplace(tracker->getServiceFuture()); });
  ASSERT_TRUE(held.waitUntilInside());
  std::optional<WidgetFuture> second;
  runOnAnotherThread([&] { second.emplace(tracker->getServiceFuture()); },
                     "a request made while the first start scans did not return");
  outcomes.attach(std::move(*second));
  EXPECT_EQ(outcomes.whats(), Strings{}) << "it waits for the first start's scan";
  held.release();
  starting.join();
  outcomes.attach(std::move(*first));
  EXPECT_EQ(outcomes.whats(), (Strings{"7", "7"}));
  EXPECT_EQ(held.made(), 1) << "one scan asked for the service";
}

// The framework stops while a start is in the middle of its scan: the stop ends
// that run (its waiting request fails), the scan's late report of the stopped
// framework's service counts for nothing, and after a restart the next request
// watches the restarted framework and is served by it.
TEST_F(TrackerTest, AStopDuringAStartsScanThenARestartServesTheNextRequest) {
  HeldScan held(context);
  std::optional<WidgetFuture> first;
  std::thread starting([&] { first.emplace(tracker->getServiceFuture()); });
  ASSERT_TRUE(held.waitUntilInside());
  cppmicroservices::Framework fw(context.GetBundle());
  fw.Stop();
  fw.WaitForStop(std::chrono::milliseconds(0));
  held.release();
  starting.join();
  outcomes.attach(std::move(*first));
  EXPECT_EQ(outcomes.whats(), Strings{kBroken}) << "failed by the stop";
  EXPECT_EQ(tracker->getService(), nullptr) << "the late report of the stopped framework counts for nothing";

  fw.Start();
  auto restarted = fw.GetBundleContext().RegisterService<Widget>(std::make_shared<NumberedWidget>(8));
  outcomes.attach(tracker->getServiceFuture());
  EXPECT_EQ(outcomes.whats(), (Strings{kBroken, "8"})) << "the restarted framework's scan serves it at once";
}

// A start that a framework stop overtakes (it is still scanning, here inside a
// continuation that its scan runs) must not displace the watcher of the start
// that follows the stop: the restarted framework stays watched, and a service
// registered there serves the request waiting for it.
TEST(TrackerAcrossAStop, AnOvertakenStartLeavesTheNextStartWatching) {
  auto tracker = std::make_shared<Tracker>();
  EXPECT_EQ(runtimeErrorOf([&] { tracker->getServiceFuture(); }), "Invalid CppMicroServices framework");
  Latch inside(1);
  Latch release(1);
  WidgetFuture early = tracker->getServiceFuture();  // no framework yet: it waits
  early.then([&](WidgetFuture&) {
    inside.countDown();
    EXPECT_TRUE(release.wait());
  });

  RunningFramework framework;
  auto first = framework.context().RegisterService<Widget>(std::make_shared<NumberedWidget>(1));
  std::thread overtaken([&] { tracker->getServiceFuture(); });  // its scan serves `early`
  ASSERT_TRUE(inside.wait());
  cppmicroservices::Framework fw(framework.context().GetBundle());
  fw.Stop();
  fw.WaitForStop(std::chrono::milliseconds(0));
  fw.Start();
  Outcomes outcomes;
  outcomes.attach(tracker->getServiceFuture());  // watches the restarted framework
  release.countDown();
  overtaken.join();

  auto second = fw.GetBundleContext().RegisterService<Widget>(std::make_shared<NumberedWidget>(2));
  EXPECT_EQ(outcomes.whats(), Strings{"2"}) << "the restarted framework is no longer watched";
  EXPECT_NE(tracker->getService(), nullptr);
}

// A probe for the tracker's watcher: actions at the points the watcher offers,
// set by the test and cleared by the fixture.
struct TrackerProbe {
  static inline std::function<void()> whenListenerRegistered;
  static inline std::function<void()> whenRunEnding;
  static void listenerRegistered() {
    if (whenListenerRegistered) whenListenerRegistered();
  }
  static void deactivated() {}
  static void runEnding() {
    if (whenRunEnding) whenRunEnding();
  }
  static inline std::function<void()> whenServiceEventPassed;
  static void serviceEventPassed() {
    if (whenServiceEventPassed) whenServiceEventPassed();
  }
};

class TrackerLateReports : public ::testing::Test {
 protected:
  ~TrackerLateReports() override {
    TrackerProbe::whenListenerRegistered = nullptr;
    TrackerProbe::whenRunEnding = nullptr;
    TrackerProbe::whenServiceEventPassed = nullptr;
  }
  using Probed = us_common::FactoryTracker<Widget, TrackerProbe>;
};

// A request that waits while the first start is under way (its listener
// registered, its scan still to come) starts nothing, even once the process has
// no framework installed: a second start would find none and end the run whose
// scan is under way, leaving both requests to nobody. The first start's scan
// serves both.
TEST_F(TrackerLateReports, ARequestDuringTheFirstStartStartsNothing) {
  RunningFramework framework;
  auto seven = framework.context().RegisterService<Widget>(std::make_shared<NumberedWidget>(7));
  const auto tracker = std::make_shared<Probed>();
  Outcomes outcomes;
  TrackerProbe::whenListenerRegistered = [&] {  // on the first start's thread
    TrackerProbe::whenListenerRegistered = nullptr;
    foundation::cppmicroservices::setFramework(nullptr);  // the started one still runs
    runOnAnotherThread([&] { outcomes.attach(tracker->getServiceFuture()); },
                       "a request made during the first start did not return");
  };
  outcomes.attach(tracker->getServiceFuture());
  EXPECT_EQ(outcomes.whats(), (Strings{"7", "7"}));
  seven.Unregister();
}

// The first start fails after a setService served the request it queued: the
// start's error still reaches the requester, and no future is returned.
TEST_F(TrackerLateReports, TheFirstStartsErrorReachesARequestThatASupplyServedMeanwhile) {
  RunningFramework framework;
  const auto tracker = std::make_shared<Probed>();
  TrackerProbe::whenListenerRegistered = [&] {  // on the first start's thread
    TrackerProbe::whenListenerRegistered = nullptr;
    tracker->setService(widget(5));  // takes the queued request
    throw std::runtime_error("the start failed");
  };
  EXPECT_EQ(runtimeErrorOf([&] { (void)tracker->getServiceFuture(); }), "the start failed");
  tracker->stop();
}

// Framework A stops while a start is registering its listeners: the start then
// does not listen, and watching is off. A's shutdown thread is held between the
// watcher's end of that run and the tracker's. Meanwhile a request watches
// framework B, installed since, and is served there. When A's end of run
// reaches the tracker at last, it belongs to a run that is over and changes
// nothing: B's run goes on, its registrations still count.
TEST_F(TrackerLateReports, AnEndOfRunThatArrivesLateLeavesTheNextRunAlone) {
  cppmicroservices::Framework a = cppmicroservices::FrameworkFactory().NewFramework();
  a.Start();
  foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(a));
  cppmicroservices::Framework b = cppmicroservices::FrameworkFactory().NewFramework();
  b.Start();
  auto nine = b.GetBundleContext().RegisterService<Widget>(std::make_shared<NumberedWidget>(9));

  Latch ending(1);
  Latch release(1);
  TrackerProbe::whenRunEnding = [&] {  // on A's shutdown thread
    ending.countDown();
    EXPECT_TRUE(release.wait());
  };
  TrackerProbe::whenListenerRegistered = [&] {
    TrackerProbe::whenListenerRegistered = nullptr;
    a.Stop();
    EXPECT_TRUE(ending.wait());
  };
  const auto tracker = std::make_shared<Probed>();
  Outcomes outcomes;
  outcomes.attach(tracker->getServiceFuture());  // its start finds A stopping: it waits, unwatched
  EXPECT_EQ(outcomes.whats(), Strings{});

  foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(b));
  outcomes.attach(tracker->getServiceFuture());  // watches B, whose scan serves both
  EXPECT_EQ(outcomes.whats(), (Strings{"9", "9"}));
  release.countDown();
  a.WaitForStop(std::chrono::milliseconds(0));

  nine.Unregister();
  EXPECT_EQ(tracker->getService(), nullptr) << "B's unregistration no longer counts";
  auto ten = b.GetBundleContext().RegisterService<Widget>(std::make_shared<NumberedWidget>(10));
  ASSERT_NE(tracker->getService(), nullptr) << "B's registration no longer counts";
  EXPECT_EQ(tracker->getService()->number(), 10);
  foundation::cppmicroservices::setFramework(nullptr);
  b.Stop();
  b.WaitForStop(std::chrono::milliseconds(0));
}

// The handle's teardown waits for a framework stop being handled on its shutdown
// thread, also when what that handling runs has started watching again (a failed
// request's continuation that asks again), which gives the handle a new watcher.
TEST(TrackerHandle, TeardownWaitsForAStopHandledWhileTheTrackerWatchesAgain) {
  RunningFramework framework;
  auto handle = std::make_unique<us_common::FactoryTrackerHandle<Widget>>();
  auto* raw = handle.get();
  Latch inside(1);
  Latch release(1);
  std::mutex mutex;  // guards order and again
  Strings order;
  std::vector<WidgetFuture> again;
  const auto log = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(what);
  };
  handle->getServiceFuture().then([&](WidgetFuture& failed) {
    EXPECT_EQ(runtimeErrorOf([&] { failed.get(); }), kBroken);
    WidgetFuture next = raw->getServiceFuture();  // on the shutdown thread: watches again
    {
      std::lock_guard<std::mutex> lock(mutex);
      again.push_back(std::move(next));
    }
    inside.countDown();
    EXPECT_TRUE(release.wait());
    log("the stop handler returns");
  });
  cppmicroservices::Framework fw(framework.context().GetBundle());
  fw.Stop();
  ASSERT_TRUE(inside.wait());
  std::atomic<long> teardownThread{0};
  std::thread teardown([&] {
    teardownThread = currentThreadId();
    handle.reset();
    log("teardown returned");
  });
  // A teardown that waits sleeps until the handler returns; one that does not has
  // returned, and its thread is gone.
  EXPECT_TRUE(waitUntilSleeping(teardownThread)) << "the teardown did not wait for the stop handler";
  release.countDown();
  teardown.join();
  fw.WaitForStop(std::chrono::milliseconds(0));
  EXPECT_EQ(order, (Strings{"the stop handler returns", "teardown returned"}));
}

// The handle of the library: after it lets go of its tracker (while it is being
// destroyed), calls that reach it find no tracker and are answered as if no
// service existed: a request waits for good, and its continuation never runs,
// so a caller that asks again whenever a request fails does not recurse.
TEST(TrackerHandle, CallsDuringItsTeardownAreAnsweredAsIfNoServiceExisted) {
  RunningFramework framework;
  auto handle = std::make_unique<us_common::FactoryTrackerHandle<Widget>>();
  Strings seen;
  auto* raw = handle.get();
  std::function<void(WidgetFuture&)> askAgain = [&](WidgetFuture& resolved) {
    seen.push_back(runtimeErrorOf([&] { resolved.get(); }));
    // Re-entrant calls from a continuation run by the teardown:
    seen.push_back(raw->tracking() ? "tracking" : "not tracking");
    raw->setService(widget(1));
    seen.push_back(raw->getService() ? "service" : "no service");
    if (seen.size() < 30) {
      raw->getServiceFuture().then(askAgain);
    }
  };
  handle->getServiceFuture().then(askAgain);
  ASSERT_TRUE(seen.empty());
  handle.reset();
  EXPECT_EQ(seen, (Strings{kBroken, "not tracking", "no service"}))
      << "the request made during the teardown must wait, its continuation unrun";
}

// The handle's teardown stops the tracker before letting go of it: the watcher's
// stop reports the still registered service as removed, and that report fails
// the waiting request while the tracker is still there.
TEST(TrackerHandle, TeardownStopsTheTrackerBeforeLettingGoOfIt) {
  RunningFramework framework;
  auto context = framework.context();
  auto registration = context.RegisterService<Widget>(std::make_shared<NumberedWidget>(1));
  auto handle = std::make_unique<us_common::FactoryTrackerHandle<Widget>>();
  auto* raw = handle.get();
  ASSERT_EQ(handle->getServiceFuture().get()->number(), 1) << "the watcher must be started";
  handle->setService(nullptr);
  Strings seen;
  handle->getServiceFuture().then([&](WidgetFuture& resolved) {
    seen.push_back(runtimeErrorOf([&] { resolved.get(); }) +
                   (raw->tracking() ? " while tracking" : " after the tracker went"));
  });
  handle.reset();
  EXPECT_EQ(seen, Strings{std::string(kBroken) + " while tracking"})
      << "the removal report of the stop must fail the request";
}

// A removal report of a run that has passed the watcher's gate is held there
// while the framework stops (the run ends) and a factory is installed directly:
// when the late report reaches the tracker at last, it belongs to a run that is
// over and leaves the installed factory current.
TEST_F(TrackerLateReports, ALateRemovalReportOfAnEndedRunLeavesAnInstalledServiceCurrent) {
  RunningFramework framework;
  auto registration = framework.context().RegisterService<Widget>(std::make_shared<NumberedWidget>(7));
  const auto tracker = std::make_shared<Probed>();
  ASSERT_EQ(tracker->getServiceFuture().get()->number(), 7);
  Latch inside(1);
  Latch release(1);
  TrackerProbe::whenServiceEventPassed = [&] {
    TrackerProbe::whenServiceEventPassed = nullptr;
    inside.countDown();
    EXPECT_TRUE(release.wait());
  };
  std::thread unregistering([&] { registration.Unregister(); });
  ASSERT_TRUE(inside.wait());
  cppmicroservices::Framework fw(framework.context().GetBundle());
  fw.Stop();
  fw.WaitForStop(std::chrono::milliseconds(0));
  tracker->setService(widget(5));
  release.countDown();
  unregistering.join();
  const WidgetPtr current = tracker->getService();
  ASSERT_NE(current, nullptr) << "the late removal report cleared the installed service";
  EXPECT_EQ(current->number(), 5);
}

}  // namespace
}  // namespace connector::testing
