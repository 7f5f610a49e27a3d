// Bundle listeners: the one way to notice that a framework stops.

#include "TestSupport.h"

#include <cppmicroservices/BundleEvent.h>
#include <cppmicroservices/ServiceEvent.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using namespace cppmicroservices;
using namespace csi_test;

namespace {

// What one bundle listener saw, at the moment it saw it.
struct Seen {
  BundleEvent::Type type;
  long bundleId;
  std::string symbolicName;
  long originId;
  Bundle::State state;
  std::thread::id thread;
  bool contextValid;
  std::size_t servicesListed;
};

// A bundle listener that records every event together with what the context
// looked like then. Thread-safe: events come on the shutdown thread.
class Recorder {
 public:
  explicit Recorder(BundleContext context) : context(std::move(context)) {}

  BundleListener Listener() {
    return [this](BundleEvent const& e) {
      Seen seen{e.GetType(),
                e.GetBundle().GetBundleId(),
                e.GetBundle().GetSymbolicName(),
                e.GetOrigin().GetBundleId(),
                e.GetBundle().GetState(),
                std::this_thread::get_id(),
                static_cast<bool>(context),
                0};
      seen.servicesListed = seen.contextValid ? context.GetServiceReferences<IFoo>().size() : 0;
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(seen);
    };
  }

  std::vector<Seen> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

 private:
  BundleContext context;
  std::mutex mutex;  // guards events
  std::vector<Seen> events;
};

void ExpectOneSystemStopping(std::vector<Seen> const& events, std::thread::id notOn) {
  ASSERT_EQ(events.size(), 1u);
  Seen const& e = events.front();
  EXPECT_EQ(e.type, BundleEvent::BUNDLE_STOPPING);
  EXPECT_EQ(e.bundleId, 0);
  EXPECT_EQ(e.symbolicName, "system_bundle");
  EXPECT_EQ(e.originId, 0);
  EXPECT_EQ(e.state, Bundle::STATE_STOPPING);
  EXPECT_NE(e.thread, notOn) << "delivered on the framework's shutdown thread";
  EXPECT_TRUE(e.contextValid) << "the context still works while the listeners learn of the stop";
}

TEST(BundleListeners, AStopDeliversOnlyTheSystemBundlesStoppingOnTheShutdownThread) {
  Framework fw = FrameworkFactory().NewFramework();
  fw.Init();
  BundleContext ctx = fw.GetBundleContext();
  Recorder recorder(ctx);
  ListenerToken token = ctx.AddBundleListener(recorder.Listener());
  EXPECT_TRUE(token);
  int serviceEvents = 0;
  [[maybe_unused]] auto serviceToken = ctx.AddServiceListener([&](ServiceEvent const&) { ++serviceEvents; });

  fw.Start();
  EXPECT_TRUE(recorder.Events().empty()) << "starting the framework raises no bundle event";
  auto reg = ctx.RegisterService<IFoo>(std::make_shared<Foo>(1));
  ASSERT_EQ(serviceEvents, 1);

  fw.Stop();
  ASSERT_EQ(fw.WaitForStop(std::chrono::milliseconds(0)).GetType(), FrameworkEvent::FRAMEWORK_STOPPED);
  ExpectOneSystemStopping(recorder.Events(), std::this_thread::get_id());
  EXPECT_EQ(recorder.Events().front().servicesListed, 1u) << "the registry is cleared after the listeners ran";
  EXPECT_EQ(serviceEvents, 1) << "no service event on a stop";

  // A restart gets a new context; the old listener is gone for good.
  fw.Start();
  BundleContext fresh = fw.GetBundleContext();
  Recorder second(fresh);
  [[maybe_unused]] auto secondToken = fresh.AddBundleListener(second.Listener());
  fw.Stop();
  fw.WaitForStop(std::chrono::milliseconds(0));
  EXPECT_EQ(recorder.Events().size(), 1u);
  ExpectOneSystemStopping(second.Events(), std::this_thread::get_id());
  EXPECT_EQ(second.Events().front().servicesListed, 0u);
}

int functionHits = 0;
void CountingListener(BundleEvent const&) { ++functionHits; }

TEST(BundleListeners, RemovedListenersAreNotCalled) {
  Framework fw = FrameworkFactory().NewFramework();
  fw.Start();
  BundleContext ctx = fw.GetBundleContext();
  int removedHits = 0;
  int keptHits = 0;
  ListenerToken removed = ctx.AddBundleListener([&](BundleEvent const&) { ++removedHits; });
  [[maybe_unused]] ListenerToken kept = ctx.AddBundleListener([&](BundleEvent const&) { ++keptHits; });
  ctx.RemoveListener(std::move(removed));
  EXPECT_NO_THROW(ctx.RemoveListener(ListenerToken())) << "a default token does nothing";

  // The deprecated removal by value takes one registration of the function away.
  functionHits = 0;
  ctx.AddBundleListener(CountingListener);
  ctx.AddBundleListener(CountingListener);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  ctx.RemoveBundleListener(CountingListener);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

  fw.Stop();
  fw.WaitForStop(std::chrono::milliseconds(0));
  EXPECT_EQ(removedHits, 0);
  EXPECT_EQ(keptHits, 1);
  EXPECT_EQ(functionHits, 1);
}

// A stop is delivered from a copy of the listener tables taken when the delivery
// begins, and nothing checks a listener against the tables again: a bundle
// listener that another one removes during the delivery, before its turn, is
// still called (3.8.12). Two listeners that remove each other are both called.
TEST(BundleListeners, AListenerRemovedWhileTheStopIsDeliveredIsStillCalled) {
  Framework fw = FrameworkFactory().NewFramework();
  fw.Start();
  BundleContext ctx = fw.GetBundleContext();
  std::mutex mutex;  // guards tokens and hits (the listeners run on the shutdown thread)
  std::vector<ListenerToken> tokens(2);
  std::vector<int> hits(2, 0);
  const auto removingTheOther = [&](std::size_t self) {
    return [&, self](BundleEvent const&) {
      ListenerToken other;
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++hits[self];
        other = std::move(tokens[1 - self]);
      }
      ctx.RemoveListener(std::move(other));
    };
  };
  {
    std::lock_guard<std::mutex> lock(mutex);
    tokens[0] = ctx.AddBundleListener(removingTheOther(0));
    tokens[1] = ctx.AddBundleListener(removingTheOther(1));
  }
  fw.Stop();
  fw.WaitForStop(std::chrono::milliseconds(0));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(hits, (std::vector<int>{1, 1}));
}

TEST(BundleListeners, AStoppedContextRefusesBundleListeners) {
  Framework fw = FrameworkFactory().NewFramework();
  fw.Start();
  BundleContext ctx = fw.GetBundleContext();
  fw.Stop();
  fw.WaitForStop(std::chrono::milliseconds(0));
  EXPECT_EQ(errorOf<IllegalStateException>([&] { ctx.AddBundleListener([](BundleEvent const&) {}); }),
            "The bundle context is no longer valid");
  EXPECT_EQ(errorOf<IllegalStateException>([&] { BundleContext().AddBundleListener([](BundleEvent const&) {}); }),
            "The bundle context is no longer valid");
}

// While the listeners learn of the stop the context still works: a service
// registered on another thread then is delivered to the service listeners, and
// a listener may add and remove listeners.
TEST(BundleListeners, TheContextWorksWhileTheStopIsDelivered) {
  Framework fw = FrameworkFactory().NewFramework();
  fw.Start();
  BundleContext ctx = fw.GetBundleContext();
  Latch inside(1);
  Latch release(1);
  std::atomic<bool> innerAdded{false};
  [[maybe_unused]] auto bundleToken = ctx.AddBundleListener([&](BundleEvent const&) {
    ListenerToken inner = ctx.AddServiceListener([](ServiceEvent const&) {});
    ctx.RemoveListener(std::move(inner));
    innerAdded = true;
    inside.CountDown();
    release.WaitFor();
  });
  std::atomic<int> registered{0};
  std::thread::id deliveredOn;
  [[maybe_unused]] auto serviceToken = ctx.AddServiceListener([&](ServiceEvent const& e) {
    if (e.GetType() == ServiceEvent::SERVICE_REGISTERED) {
      deliveredOn = std::this_thread::get_id();
      ++registered;
    }
  });

  fw.Stop();
  ASSERT_TRUE(inside.WaitFor());
  EXPECT_EQ(fw.GetState(), Bundle::STATE_STOPPING);
  auto late = ctx.RegisterService<IFoo>(std::make_shared<Foo>(2));
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(deliveredOn, std::this_thread::get_id());
  release.CountDown();
  fw.WaitForStop(std::chrono::milliseconds(0));
  EXPECT_TRUE(innerAdded);
  EXPECT_FALSE(ctx);
}

// Dropping the last handle of a running framework stops it the same way, on a
// shutdown thread of its own; the event's bundle is a handle that keeps the
// framework alive.
TEST(BundleListeners, DroppingTheLastHandleDeliversTheStopOnTheShutdownThread) {
  std::optional<Framework> fw = FrameworkFactory().NewFramework();
  fw->Start();
  BundleContext ctx = fw->GetBundleContext();
  Recorder recorder(ctx);
  [[maybe_unused]] auto token = ctx.AddBundleListener(recorder.Listener());
  Bundle kept;
  [[maybe_unused]] auto keeper = ctx.AddBundleListener([&](BundleEvent const& e) { kept = e.GetBundle(); });

  fw.reset();  // stops and waits

  ExpectOneSystemStopping(recorder.Events(), std::this_thread::get_id());
  EXPECT_FALSE(ctx);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept.GetState(), Bundle::STATE_RESOLVED);
  kept.Start();
  EXPECT_EQ(kept.GetState(), Bundle::STATE_ACTIVE);
  EXPECT_TRUE(kept.GetBundleContext());
  Framework again(kept);
  again.Stop();
  EXPECT_EQ(again.WaitForStop(std::chrono::milliseconds(0)).GetType(), FrameworkEvent::FRAMEWORK_STOPPED);
}

// The stop reaches the bundle listeners in the order of the framework's table of
// them (a hash table by token: newest first while it is small, reordered as it
// grows), not in the order they were added; nothing may rely on either. Twelve
// added, the fourth and the eighth removed, two more added.
TEST(BundleListenersQuirkNotToRelyOn, AStopReachesTheBundleListenersInTheOrderOfTheFrameworksTable) {
  auto fw = FrameworkFactory().NewFramework();
  fw.Start();
  BundleContext ctx = fw.GetBundleContext();
  std::vector<int> order;
  std::vector<ListenerToken> tokens;
  auto add = [&](int number) {
    tokens.push_back(ctx.AddBundleListener([&order, number](BundleEvent const& event) {
      if (event.GetType() == BundleEvent::BUNDLE_STOPPING) order.push_back(number);
    }));
  };
  for (int number = 0; number < 12; ++number) add(number);
  ctx.RemoveListener(std::move(tokens[3]));
  ctx.RemoveListener(std::move(tokens[7]));
  add(12);
  add(13);
  fw.Stop();
  fw.WaitForStop(std::chrono::milliseconds(0));
  EXPECT_EQ(order, (std::vector<int>{12, 11, 10, 9, 8, 6, 5, 4, 2, 1, 13, 0}));
}

TEST(BundleListeners, EventTypesStreamByName) {
  std::vector<std::pair<BundleEvent::Type, std::string>> const names = {{BundleEvent::BUNDLE_STOPPING, "STOPPING"},
                                                                        {BundleEvent::BUNDLE_STOPPED, "STOPPED"},
                                                                        {BundleEvent::BUNDLE_STARTING, "STARTING"},
                                                                        {BundleEvent::BUNDLE_STARTED, "STARTED"}};
  for (auto const& [type, name] : names) {
    std::ostringstream os;
    os << type;
    EXPECT_EQ(os.str(), name);
  }
  EXPECT_FALSE(BundleEvent());
}

}  // namespace
