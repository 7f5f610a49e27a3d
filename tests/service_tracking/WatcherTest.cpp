// The service reference watcher against a running framework: what it reports, in
// which order, and what it keeps out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cppmicroservices/BundleEvent.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ServiceFactory.h>
#include <cppmicroservices/ServiceInterface.h>
#include <gtest/gtest.h>

#include <connector/us_common/ServiceReferenceWatcher.hpp>
#include <foundation/cppmicroservices/Framework.hpp>

#include "Expect.hpp"
#include "Latch.hpp"
#include "Outcome.hpp"
#include "RunningFramework.hpp"
#include "Sleeping.hpp"

namespace connector::testing {
namespace {

using cppmicroservices::ServiceReference;
using us_common::ReferenceCallback;

// Records every report as "+<number>" or "-<number>", from whatever thread it
// comes. The number is read from the service object, which the framework still
// hands out during an unregistration.
class Reports {
 public:
  explicit Reports(cppmicroservices::BundleContext context) : context(std::move(context)) {}

  ReferenceCallback<Widget> added(const std::string& tag = "+") { return record(tag); }
  ReferenceCallback<Widget> removed(const std::string& tag = "-") { return record(tag); }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(entries, {});
  }

 private:
  ReferenceCallback<Widget> record(const std::string& tag) {
    return [this, tag](ServiceReference<Widget>& reference) {
      const auto widget = context.GetService(reference);
      std::lock_guard<std::mutex> lock(mutex);
      entries.push_back(tag + std::to_string(widget->number()));
    };
  }

  cppmicroservices::BundleContext context;
  std::mutex mutex;  // guards entries
  std::vector<std::string> entries;
};

class WatcherTest : public WidgetServicesTest {
 protected:
  Reports reports{context};
};

TEST_F(WatcherTest, StartReportsExistingServicesInRankingThenAgeOrder) {
  auto a = publish(1, 0);
  auto b = publish(2, 5);
  auto c = publish(3, 0);
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  watcher->start(reports.added(), reports.removed());
  EXPECT_EQ(reports.take(), (Strings{"+2", "+1", "+3"}));
}

TEST_F(WatcherTest, ReportsRegistrationAndUnregistrationOnTheChangingThread) {
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  std::thread::id reportedOn;
  watcher->start([&](ServiceReference<Widget>&) { reportedOn = std::this_thread::get_id(); }, reports.removed());
  std::thread::id changer;
  runOnAnotherThread(
      [&] {
        changer = std::this_thread::get_id();
        publish(1);
      },
      "the registration and unregistration did not return");
  EXPECT_EQ(reportedOn, changer);

  auto registration = publish(2);
  registration.SetProperties({{"colour", std::string("red")}});  // SERVICE_MODIFIED: not reported
  registration.Unregister();
  EXPECT_EQ(reports.take(), (Strings{"-2"}));
}

TEST_F(WatcherTest, OnlyServicesOfTheWatchedInterfaceAreReported) {
  struct Gadget {
    virtual ~Gadget() = default;
  };
  struct GadgetImpl final : Gadget {};
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  watcher->start(reports.added(), reports.removed());
  auto gadget = context.RegisterService<Gadget>(std::make_shared<GadgetImpl>());
  gadget.Unregister();
  EXPECT_EQ(reports.take(), Strings{});
}

TEST_F(WatcherTest, SecondStartOnlyReplacesTheCallbacks) {
  auto existing = publish(1);
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  watcher->start(reports.added("old+"), reports.removed("old-"));
  ASSERT_EQ(reports.take(), Strings{"old+1"});
  watcher->start(reports.added("new+"), reports.removed("new-"));
  EXPECT_EQ(reports.take(), Strings{}) << "a second start must not scan again";
  publish(2);
  EXPECT_EQ(reports.take(), Strings{"new+2"}) << "one listener, with the new callbacks";
}

TEST_F(WatcherTest, StopReportsEveryRemainingServiceEachTime) {
  auto a = publish(1);
  auto b = publish(2);
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  watcher->start(reports.added(), reports.removed());
  reports.take();
  watcher->stop();
  EXPECT_EQ(reports.take(), (Strings{"-1", "-2"}));
  watcher->stop();
  EXPECT_EQ(reports.take(), (Strings{"-1", "-2"}));
  publish(3);
  a.Unregister();
  EXPECT_EQ(reports.take(), Strings{}) << "events after stop must not be reported";
}

TEST_F(WatcherTest, StopOfANeverStartedWatcherReportsNothing) {
  auto a = publish(1);
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  watcher->stop();
  EXPECT_EQ(reports.take(), Strings{});
}

TEST_F(WatcherTest, StopWhoseCallbackThrowsEndsTheReportsQuietly) {
  auto a = publish(1);
  auto b = publish(2);
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  int removals = 0;
  watcher->start(reports.added(), [&](ServiceReference<Widget>&) {
    ++removals;
    throw std::runtime_error("removal refused");
  });
  reports.take();
  EXPECT_NO_THROW(watcher->stop());
  EXPECT_EQ(removals, 1) << "the reports end at the first error";
  publish(3);
  EXPECT_EQ(reports.take(), Strings{}) << "the listener was removed before the reports";
}

TEST_F(WatcherTest, StopWithNoRemovalCallbackStillStopsListening) {
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  watcher->start(reports.added(), nullptr);
  auto a = publish(1);
  reports.take();
  EXPECT_NO_THROW(watcher->stop());
  publish(2);
  EXPECT_EQ(reports.take(), Strings{});
}

TEST_F(WatcherTest, StartAfterStopListensAndScansAgain) {
  auto a = publish(1);
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  watcher->start(reports.added(), reports.removed());
  watcher->stop();
  reports.take();
  watcher->start(reports.added(), reports.removed());
  publish(2);
  EXPECT_EQ(reports.take(), (Strings{"+1", "+2"}));
}

// Counts the blocks it hands out that are not yet given back.
template <class T>
struct CountingAllocator {
  using value_type = T;
  explicit CountingAllocator(int& live) : live(&live) {}
  template <class U>
  CountingAllocator(const CountingAllocator<U>& other) : live(other.live) {}  // NOLINT: rebinding converts
  T* allocate(std::size_t n) {
    ++*live;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    --*live;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CountingAllocator<U>& other) const {
    return live == other.live;
  }
  template <class U>
  bool operator!=(const CountingAllocator<U>& other) const {
    return live != other.live;
  }
  int* live;
};

// The destructor removes the listener: a listener left registered would do
// nothing (it holds the watcher weakly), but would keep the watcher's block
// allocated for as long as the framework runs.
TEST_F(WatcherTest, DestroyingAListeningWatcherReportsNothingAndStopsListening) {
  auto a = publish(1);
  int live = 0;
  auto watcher = std::allocate_shared<us_common::ServiceReferenceWatcherImpl<Widget>>(CountingAllocator<int>(live));
  watcher->start(reports.added(), reports.removed());
  reports.take();
  ASSERT_EQ(live, 1);
  watcher.reset();
  EXPECT_EQ(live, 0) << "the framework still holds the listener";
  publish(2);
  a.Unregister();
  EXPECT_EQ(reports.take(), Strings{});
}

TEST_F(WatcherTest, DestroyingTheHandleStopsWithRemovalReports) {
  auto a = publish(1);
  {
    us_common::ServiceReferenceWatcher<Widget> handle;
    handle.start(us_common::getFrameworkBundleContext(), reports.added(), reports.removed());
  }
  EXPECT_EQ(reports.take(), (Strings{"+1", "-1"}));
}

TEST_F(WatcherTest, ContextOfAStoppedFrameworkIsNotTouched) {
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  {
    RunningFramework other;  // becomes the process's framework, then stops
    watcher->start(reports.added(), reports.removed());
  }
  EXPECT_NO_THROW(watcher->stop());
  EXPECT_NO_THROW(watcher.reset());
}

TEST(WatcherWithoutFramework, StartWatchingThrowsBeforeTouchingTheWatcher) {
  us_common::ServiceReferenceWatcher<Widget> watcher;
  int calls = 0;
  const us_common::ObjectCallback<Widget> count = [&](const std::shared_ptr<Widget>&) { ++calls; };
  EXPECT_EQ(runtimeErrorOf([&] { us_common::startWatching<Widget>(watcher, count, count); }),
            "Invalid CppMicroServices framework");

  RunningFramework framework;
  auto context = framework.context();
  auto a = context.RegisterService<Widget>(std::make_shared<NumberedWidget>(1));
  watcher.stop();
  EXPECT_EQ(calls, 0) << "no callback may have been stored by the failed start";
  us_common::startWatching<Widget>(watcher, count, count);
  EXPECT_EQ(calls, 1) << "a later start does the whole work";
}

// Events that reach the listener while `active` is not set are dropped; the
// probe makes them happen at exactly those moments, on the watcher's own thread
// (event delivery is synchronous).
struct ProbeActions {
  static inline std::function<void()> whenListenerRegistered;
  static inline std::function<void()> whenDeactivated;
  static inline std::function<void()> whenRunEnding;
  static void listenerRegistered() {
    if (whenListenerRegistered) whenListenerRegistered();
  }
  static void deactivated() {
    if (whenDeactivated) whenDeactivated();
  }
  static void runEnding() {
    if (whenRunEnding) whenRunEnding();
  }
  static void serviceEventPassed() {}
};

class WatcherInterleavings : public WatcherTest {
 protected:
  ~WatcherInterleavings() override {
    ProbeActions::whenListenerRegistered = nullptr;
    ProbeActions::whenDeactivated = nullptr;
    ProbeActions::whenRunEnding = nullptr;
  }
  using Probed = us_common::ServiceReferenceWatcherImpl<Widget, ProbeActions>;
};

TEST_F(WatcherInterleavings, EventBeforeActivationIsDroppedAndTheScanFindsTheService) {
  std::vector<cppmicroservices::ServiceRegistration<Widget>> registered;
  ProbeActions::whenListenerRegistered = [&] { registered.push_back(publish(7)); };
  auto watcher = std::make_shared<Probed>();
  watcher->start(reports.added(), reports.removed());
  EXPECT_EQ(reports.take(), Strings{"+7"}) << "reported once, by the scan, not by its event";
}

TEST_F(WatcherInterleavings, EventAfterStopBeganIsIgnored) {
  auto watcher = std::make_shared<Probed>();
  watcher->start(reports.added(), reports.removed());
  std::vector<cppmicroservices::ServiceRegistration<Widget>> registered;
  ProbeActions::whenDeactivated = [&] { registered.push_back(publish(8)); };
  watcher->stop();
  EXPECT_EQ(reports.take(), Strings{"-8"}) << "only stop's own scan reports the service";
}

// ---- the framework's stop

// Where and how often the end of a run was reported.
struct RunEnds {
  std::mutex mutex;  // guards threads
  std::vector<std::thread::id> threads;
  us_common::RunEndedCallback callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::thread::id> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
  }
};

void stopAndWait(const cppmicroservices::BundleContext& context) {
  cppmicroservices::Framework framework(context.GetBundle());
  framework.Stop();
  framework.WaitForStop(std::chrono::milliseconds(0));
}

// The stop is reported once, on the shutdown thread, with no removal report; a
// registration made while the stop is being delivered (the context still works
// then) is kept out.
TEST_F(WatcherInterleavings, AFrameworkStopEndsTheRunOnceOnTheShutdownThread) {
  auto a = publish(1);
  auto watcher = std::make_shared<Probed>();
  RunEnds ends;
  EXPECT_TRUE(watcher->start(reports.added(), reports.removed(), ends.callback()));
  EXPECT_EQ(reports.take(), Strings{"+1"});
  std::vector<cppmicroservices::ServiceRegistration<Widget>> late;
  ProbeActions::whenRunEnding = [&] { late.push_back(publish(2)); };  // on the shutdown thread

  stopAndWait(context);

  ASSERT_EQ(late.size(), 1u) << "the context worked while the stop was delivered";
  EXPECT_EQ(reports.take(), Strings{}) << "neither the late registration nor a removal is reported";
  const std::vector<std::thread::id> threads = ends.take();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_NO_THROW(watcher->stop());
  EXPECT_EQ(reports.take(), Strings{});
  EXPECT_EQ(ends.take().size(), 1u);
}

// A stop that begins while the watcher starts reaches its bundle listener; the
// start then does not listen and its scan reports nothing.
TEST_F(WatcherInterleavings, AStopDuringTheStartEndsTheRunAndTheStartDoesNotListen) {
  auto a = publish(1);
  auto watcher = std::make_shared<Probed>();
  Latch ended(1);
  ProbeActions::whenListenerRegistered = [&] {
    cppmicroservices::Framework(context.GetBundle()).Stop();
    ASSERT_TRUE(ended.wait());
  };
  EXPECT_FALSE(watcher->start(reports.added(), reports.removed(), [&] { ended.countDown(); }));
  EXPECT_EQ(reports.take(), Strings{});
}

// A context does not keep its framework alive. The host drops every handle of its
// running framework (uninstalls it and releases its own) while a start is between
// its listeners and its scan: the watcher's share keeps the framework running
// through the scan and for as long as the watcher listens, and the watcher's
// destructor removes its listeners before it lets go (the framework's shutdown
// then tells the watcher nothing).
TEST_F(WatcherInterleavings, TheWatcherHoldsItsFrameworkWhileItUsesTheContext) {
  std::optional<cppmicroservices::Framework> host = cppmicroservices::FrameworkFactory().NewFramework();
  host->Start();
  cppmicroservices::BundleContext hosted = host->GetBundleContext();
  auto seven = hosted.RegisterService<Widget>(std::make_shared<NumberedWidget>(7));
  foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(*host));
  Reports seen(hosted);
  RunEnds ends;
  ProbeActions::whenListenerRegistered = [&] {
    foundation::cppmicroservices::setFramework(nullptr);
    host.reset();  // the host's last handle: without the watcher's, this shuts the framework down
  };
  auto watcher = std::make_shared<Probed>();
  EXPECT_TRUE(watcher->start(seen.added(), seen.removed(), ends.callback()));
  EXPECT_EQ(seen.take(), Strings{"+7"}) << "the scan ran on a live framework";
  EXPECT_TRUE(hosted) << "the framework runs while the watcher listens";
  watcher.reset();  // the last handle goes here, after the listeners
  EXPECT_FALSE(hosted) << "the framework is shut down once the watcher lets go";
  EXPECT_EQ(ends.take().size(), 0u) << "its bundle listener was removed first";
  EXPECT_EQ(seen.take(), Strings{});
}

// While the framework tells its bundle listeners that it stops, its context still
// works; a watcher started then does not listen and leaves nothing registered.
TEST_F(WatcherTest, AStartWhileTheFrameworkStopsDoesNotListen) {
  auto a = publish(1);
  Latch inside(1);
  Latch release(1);
  [[maybe_unused]] auto blocker = context.AddBundleListener([&](const cppmicroservices::BundleEvent&) {
    inside.countDown();
    release.wait();
  });
  cppmicroservices::Framework stopping(context.GetBundle());
  stopping.Stop();
  ASSERT_TRUE(inside.wait());
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  RunEnds ends;
  EXPECT_FALSE(watcher->start(reports.added(), reports.removed(), ends.callback()));
  release.countDown();
  stopping.WaitForStop(std::chrono::milliseconds(0));
  EXPECT_EQ(reports.take(), Strings{});
  EXPECT_TRUE(ends.take().empty()) << "it was not listening when the stop was delivered";
}

// The framework delivers a stop from a copy of its bundle listeners, so the
// watcher's listener is still called for a stop whose delivery began (here inside
// another listener, called before it) before the watcher's stop removed it: the
// closed gate turns it away, and the end of the run is not reported after stop.
// The framework calls its bundle listeners in an order of its own: one listener
// registered before the watcher's and one after, the first of them to be called
// holds the delivery.
TEST_F(WatcherTest, AStopDeliveryThatBeganBeforeStopIsTurnedAwayByTheGate) {
  Latch inside(1);
  Latch release(1);
  std::atomic<bool> held{false};
  const auto holdOnce = [&](const cppmicroservices::BundleEvent& event) {
    if (event.GetType() == cppmicroservices::BundleEvent::BUNDLE_STOPPING && !held.exchange(true)) {
      inside.countDown();
      EXPECT_TRUE(release.wait());
    }
  };
  [[maybe_unused]] auto before = context.AddBundleListener(holdOnce);
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  RunEnds ends;
  ASSERT_TRUE(watcher->start(reports.added(), reports.removed(), ends.callback()));
  [[maybe_unused]] auto after = context.AddBundleListener(holdOnce);
  cppmicroservices::Framework stopping(context.GetBundle());
  stopping.Stop();
  ASSERT_TRUE(inside.wait());  // the delivery has begun; the watcher's listener is yet to be called
  EXPECT_TRUE(ends.take().empty()) << "the watcher's listener was called first";
  watcher->stop();
  release.countDown();
  stopping.WaitForStop(std::chrono::milliseconds(0));
  EXPECT_TRUE(ends.take().empty()) << "the end of the run was reported after stop";
}

// The teardown's stop waits for a stop being handled on the shutdown thread, so
// no code of the watcher runs there once stop has returned.
TEST_F(WatcherTest, StopWaitsForTheFrameworksStopBeingHandled) {
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  Latch inside(1);
  Latch release(1);
  std::mutex mutex;  // guards order
  Strings order;
  const auto log = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(what);
  };
  watcher->start(reports.added(), reports.removed(), [&] {
    inside.countDown();
    release.wait();
    log("the stop handler returns");
  });
  cppmicroservices::Framework framework(context.GetBundle());
  framework.Stop();
  ASSERT_TRUE(inside.wait());
  std::atomic<long> teardownThread{0};
  std::thread teardown([&] {
    teardownThread = currentThreadId();
    watcher->stop();
    log("stop returned");
  });
  // A stop that waits sleeps until the handler returns; one that does not has
  // returned, and its thread is gone.
  EXPECT_TRUE(waitUntilSleeping(teardownThread)) << "the stop did not wait for the stop handler";
  release.countDown();
  teardown.join();
  framework.WaitForStop(std::chrono::milliseconds(0));
  EXPECT_EQ(order, (Strings{"the stop handler returns", "stop returned"}));
}

// Called from the stop handler itself (the tracker may be destroyed there), stop
// does not wait for itself.
TEST_F(WatcherTest, StopFromTheStopHandlerReturns) {
  auto watcher = std::make_shared<us_common::ServiceReferenceWatcherImpl<Widget>>();
  bool stopped = false;
  watcher->start(reports.added(), reports.removed(), [&] {
    watcher->stop();
    stopped = true;
  });
  stopAndWait(context);
  EXPECT_TRUE(stopped);
}

// After a stop the handle watches the restarted framework with a new watcher; the
// ended run's callbacks hear nothing more.
TEST_F(WatcherTest, TheHandleWatchesARestartedFrameworkAfresh) {
  auto a = publish(1);
  std::optional<us_common::ServiceReferenceWatcher<Widget>> handle;
  handle.emplace();
  RunEnds firstEnds;
  EXPECT_TRUE(handle->start(us_common::getFrameworkBundleContext(), reports.added("old+"), reports.removed("old-"),
                            firstEnds.callback()));
  cppmicroservices::Framework framework(context.GetBundle());
  framework.Stop();
  framework.WaitForStop(std::chrono::milliseconds(0));
  framework.Start();
  cppmicroservices::BundleContext restarted = framework.GetBundleContext();
  auto b = restarted.RegisterService<Widget>(std::make_shared<NumberedWidget>(2));
  Reports fresh(restarted);
  EXPECT_TRUE(handle->start({std::make_shared<cppmicroservices::Framework>(framework), restarted}, fresh.added("new+"),
                            fresh.removed("new-")));
  auto c = restarted.RegisterService<Widget>(std::make_shared<NumberedWidget>(3));
  handle.reset();  // stops, with its removal reports
  EXPECT_EQ(reports.take(), Strings{"old+1"});
  EXPECT_EQ(fresh.take(), (Strings{"new+2", "new+3", "new-2", "new-3"}));
  EXPECT_EQ(firstEnds.take().size(), 1u);
}

// The reference callbacks: references resolved into objects.
class WatcherReferenceCallbacks : public WatcherTest {
 protected:
  std::vector<int> seen;
  us_common::ObjectCallback<Widget> recordNumber = [this](const std::shared_ptr<Widget>& w) {
    seen.push_back(w->number());
  };
};

TEST_F(WatcherReferenceCallbacks, ServiceWithoutAnObjectIsSkipped) {
  struct NullFactory final : cppmicroservices::ServiceFactory {
    cppmicroservices::InterfaceMapConstPtr GetService(const cppmicroservices::Bundle&,
                                                      const cppmicroservices::ServiceRegistrationBase&) override {
      return nullptr;
    }
    void UngetService(const cppmicroservices::Bundle&, const cppmicroservices::ServiceRegistrationBase&,
                      const cppmicroservices::InterfaceMapConstPtr&) override {}
  };
  us_common::ServiceReferenceWatcher<Widget> watcher;
  us_common::startWatching<Widget>(watcher, recordNumber, recordNumber);
  auto nothing = context.RegisterService<Widget>(cppmicroservices::ToFactory(std::make_shared<NullFactory>()));
  nothing.Unregister();
  EXPECT_EQ(seen, std::vector<int>{});
}

// The scan lists both services; reporting the first unregisters the second,
// whose reference the framework then refuses. It is skipped, not an error.
TEST_F(WatcherReferenceCallbacks, ServiceGoneSinceTheScanListedItIsSkipped) {
  auto first = publish(1, 10);
  auto second = publish(2, 0);
  us_common::ServiceReferenceWatcher<Widget> watcher;
  const us_common::ObjectCallback<Widget> addedThenUnregister = [&](const std::shared_ptr<Widget>& w) {
    seen.push_back(w->number());
    if (w->number() == 1) {
      second.Unregister();
    }
  };
  EXPECT_NO_THROW(us_common::startWatching<Widget>(watcher, addedThenUnregister, [](const auto&) {}));
  EXPECT_EQ(seen, std::vector<int>{1});
}

TEST_F(WatcherReferenceCallbacks, ObjectSharesOwnershipWithTheFramework) {
  std::weak_ptr<Widget> watch;
  std::shared_ptr<Widget> kept;
  {
    auto impl = std::make_shared<NumberedWidget>(4);
    watch = impl;
    auto registration = context.RegisterService<Widget>(impl);
    impl.reset();
    us_common::ServiceReferenceWatcher<Widget> watcher;
    us_common::startWatching<Widget>(
        watcher, [&](const std::shared_ptr<Widget>& w) { kept = w; }, [](const auto&) {});
    registration.Unregister();
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->number(), 4) << "the object outlives its unregistration while held";
  kept.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace connector::testing
