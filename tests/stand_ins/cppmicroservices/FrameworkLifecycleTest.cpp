// Framework life cycle and what a stop does to contexts, registrations and references.

#include "TestSupport.h"

#include <cppmicroservices/BundleEvent.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/ServiceEvent.h>
#include <cppmicroservices/ServiceFactory.h>

#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

struct IEmptyId {
  virtual ~IEmptyId() = default;
};
CPPMICROSERVICES_DECLARE_SERVICE_INTERFACE(IEmptyId, "")

using namespace cppmicroservices;
using namespace csi_test;

namespace {

std::string Streamed(Bundle::State state) {
  std::ostringstream os;
  os << state;
  return os.str();
}

TEST(FrameworkLifecycle, SystemBundleIdentityAndStates) {
  Framework fw = FrameworkFactory().NewFramework();
  // The framework's own events carry no message.
  std::vector<std::string> messages;
  auto waited = [&](long ms) {
    FrameworkEvent e = fw.WaitForStop(std::chrono::milliseconds(ms));
    messages.push_back(e.GetMessage());
    return e.GetType();
  };
  EXPECT_EQ(Streamed(fw.GetState()), "INSTALLED");
  EXPECT_EQ(fw.GetBundleId(), 0);
  EXPECT_EQ(fw.GetLocation(), "System Bundle");
  EXPECT_EQ(fw.GetSymbolicName(), "system_bundle");
  EXPECT_FALSE(fw.GetBundleContext());
  EXPECT_EQ(waited(0), FrameworkEvent::FRAMEWORK_ERROR) << "never initialised: no waiting";

  fw.Init();
  EXPECT_EQ(fw.GetState(), Bundle::STATE_STARTING);
  BundleContext afterInit = fw.GetBundleContext();
  ASSERT_TRUE(afterInit);
  auto early = afterInit.RegisterService<IFoo>(std::make_shared<Foo>());  // usable before Start()

  int started = 0;
  [[maybe_unused]] auto token = afterInit.AddFrameworkListener([&](FrameworkEvent const& e) {
    if (e.GetType() == FrameworkEvent::FRAMEWORK_STARTED) ++started;
    messages.push_back(e.GetMessage());
  });
  fw.Start();
  EXPECT_EQ(fw.GetState(), Bundle::STATE_ACTIVE);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(fw.GetBundleContext() == afterInit);
  EXPECT_EQ(afterInit.GetBundle(), fw);
  EXPECT_EQ(afterInit.GetServiceReferences<IFoo>().size(), 1u);
  EXPECT_EQ(afterInit.GetServiceReference<IFoo>().GetBundle(), fw);
  EXPECT_EQ(waited(1), FrameworkEvent::FRAMEWORK_WAIT_TIMEDOUT);

  fw.Stop();
  EXPECT_EQ(waited(0), FrameworkEvent::FRAMEWORK_STOPPED);
  EXPECT_EQ(fw.GetState(), Bundle::STATE_RESOLVED);
  EXPECT_EQ(waited(0), FrameworkEvent::FRAMEWORK_STOPPED);
  EXPECT_EQ(messages, std::vector<std::string>(5, "")) << "ERROR, STARTED, WAIT_TIMEDOUT, STOPPED, STOPPED";
}

TEST(FrameworkLifecycle, InvalidBundleHandles) {
  Bundle invalid;
  EXPECT_FALSE(invalid);
  std::vector<std::pair<int, std::function<void()>>> const calls = {
      {__LINE__, [&] { invalid.GetBundleId(); }},      {__LINE__, [&] { invalid.GetState(); }},
      {__LINE__, [&] { invalid.GetBundleContext(); }}, {__LINE__, [&] { invalid.GetLocation(); }},
      {__LINE__, [&] { invalid.GetSymbolicName(); }},  {__LINE__, [&] { invalid.Start(); }},
      {__LINE__, [&] { Framework{ invalid }; }},
  };
  for (auto const& [line, call] : calls) {
    SCOPED_TRACE(testing::Message() << __FILE__ << ":" << line);
    EXPECT_EQ(errorOf<std::invalid_argument>(call), "invalid bundle");
  }
}

// The argument checks come before the context check.
void ExpectArgumentChecksFirst(BundleContext ctx) {
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { ctx.GetService(ServiceReference<IFoo>()); }),
            "Default constructed ServiceReference is not a valid input to GetService()");
  EXPECT_EQ(errorOf<ServiceException>([&] { ctx.GetServiceReferences<IEmptyId>(); }),
            "The service interface class has no CPPMICROSERVICES_DECLARE_SERVICE_INTERFACE macro");
  EXPECT_EQ(errorOf<ServiceException>([&] { ctx.GetServiceReference<IEmptyId>(); }),
            "The service interface class has no CPPMICROSERVICES_DECLARE_SERVICE_INTERFACE macro");
  EXPECT_EQ(errorOf<ServiceException>([&] { ctx.RegisterService<IFoo>(std::shared_ptr<ServiceFactory>()); }),
            "The service factory argument must not be nullptr.");
}

void ExpectEveryCallRejected(BundleContext ctx) {
  EXPECT_FALSE(ctx);
  EXPECT_TRUE(ctx == BundleContext());
  auto listener = [](ServiceEvent const&) {};
  std::vector<std::pair<int, std::function<void()>>> const calls = {
      {__LINE__, [&] { ctx.GetServiceReferences(us_service_interface_iid<IFoo>()); }},
      {__LINE__, [&] { ctx.GetServiceReferences(""); }},
      {__LINE__, [&] { ctx.GetServiceReferences<IFoo>(); }},
      {__LINE__, [&] { ctx.GetServiceReference<IFoo>(); }},
      {__LINE__, [&] { ctx.GetServiceReference(us_service_interface_iid<IFoo>()); }},
      {__LINE__, [&] { ctx.RegisterService<IFoo>(std::make_shared<Foo>()); }},
      {__LINE__, [&] { ctx.AddServiceListener(listener); }},
      {__LINE__, [&] { ctx.AddServiceListener(listener, "not a filter"); }},
      {__LINE__, [&] { ctx.AddFrameworkListener([](FrameworkEvent const&) {}); }},
      {__LINE__, [&] { ctx.RemoveListener(ListenerToken()); }},
      {__LINE__, [&] { ctx.GetBundle(); }},
      {__LINE__, [&] { ctx.GetProperty("any"); }},
  };
  for (auto const& [line, call] : calls) {
    SCOPED_TRACE(testing::Message() << __FILE__ << ":" << line);
    EXPECT_EQ(errorOf<IllegalStateException>(call), "The bundle context is no longer valid");
  }
  ExpectArgumentChecksFirst(ctx);
}

TEST(FrameworkLifecycle, DefaultConstructedContextRejectsEveryCall) { ExpectEveryCallRejected(BundleContext()); }

TEST(FrameworkLifecycle, StopInvalidatesTheContextAndDropsServicesSilently) {
  Framework fw = FrameworkFactory().NewFramework();
  fw.Start();
  BundleContext ctx = fw.GetBundleContext();
  int events = 0;
  [[maybe_unused]] auto token = ctx.AddServiceListener([&](ServiceEvent const&) { ++events; });
  auto reg = ctx.RegisterService<IFoo>(std::make_shared<Foo>(5));
  ServiceReference<IFoo> ref = reg.GetReference();
  ASSERT_EQ(events, 1);

  fw.Stop();
  ASSERT_EQ(fw.WaitForStop(std::chrono::milliseconds(0)).GetType(), FrameworkEvent::FRAMEWORK_STOPPED);
  EXPECT_EQ(events, 1) << "no UNREGISTERING when the framework stops";
  EXPECT_FALSE(fw.GetBundleContext());
  ExpectEveryCallRejected(ctx);
  EXPECT_EQ(errorOf<IllegalStateException>([&] { ctx.RemoveListener(std::move(token)); }),
            "The bundle context is no longer valid");
  EXPECT_EQ(errorOf<IllegalStateException>([&] { ctx.GetService(ref); }), "The bundle context is no longer valid");

  // What the user still holds keeps working, without events.
  EXPECT_TRUE(ref);
  EXPECT_EQ(any_cast<long>(ref.GetProperty(Constants::SERVICE_ID)),
            any_cast<long>(reg.GetReference().GetProperty(Constants::SERVICE_ID)));
  EXPECT_NO_THROW(reg.SetProperties({{"k", 1}}));
  EXPECT_NO_THROW(reg.Unregister());
  EXPECT_EQ(errorOf<std::logic_error>([&] { reg.Unregister(); }), "Service is unregistered");
  EXPECT_EQ(events, 1);

  // A restart gets a new context and an empty registry; old copies stay invalid.
  fw.Start();
  BundleContext fresh = fw.GetBundleContext();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(ctx);
  EXPECT_FALSE(fresh == ctx);
  EXPECT_TRUE(fresh.GetServiceReferences("").empty());
  fw.Stop();
  fw.WaitForStop(std::chrono::milliseconds(0));
}

// A registration outlives the stop of its framework. Once the framework runs
// again (Init is enough) its changes reach the new context's listeners, although
// the new registry never lists it: SetProperties sends MODIFIED and ENDMATCH,
// Unregister sends UNREGISTERING with the old service.id, and the service can
// still be got through the new context until then. While the framework is
// stopped nothing is delivered.
TEST(FrameworkLifecycle, ARegistrationFromBeforeARestartStillReachesTheNewContextsListeners) {
  Framework fw = FrameworkFactory().NewFramework();
  fw.Start();
  auto stale = fw.GetBundleContext().RegisterService<IFoo>(std::make_shared<Foo>(7));
  auto staleWhileStopped = fw.GetBundleContext().RegisterService<IFoo>(std::make_shared<Foo>(8));
  ServiceReference<IFoo> ref = stale.GetReference();
  long const id = any_cast<long>(ref.GetProperty(Constants::SERVICE_ID));
  fw.Stop();
  ASSERT_EQ(fw.WaitForStop(std::chrono::milliseconds(0)).GetType(), FrameworkEvent::FRAMEWORK_STOPPED);

  fw.Init();
  BundleContext fresh = fw.GetBundleContext();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh.GetServiceReferences<IFoo>().empty());
  EXPECT_TRUE(ref);
  std::shared_ptr<IFoo> got = fresh.GetService(ref);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Value(), 7);

  struct Heard {
    ServiceEvent::Type type;
    long id;
    int value;  // of the service got inside the listener; -1 when none
    bool operator==(Heard const& o) const { return type == o.type && id == o.id && value == o.value; }
  };
  std::vector<Heard> all;
  std::vector<ServiceEvent::Type> byClass;
  std::vector<ServiceEvent::Type> byProperty;
  [[maybe_unused]] auto t1 = fresh.AddServiceListener([&](ServiceEvent const& e) {
    std::shared_ptr<IFoo> service = fresh.GetService(e.GetServiceReference<IFoo>());
    all.push_back({e.GetType(), any_cast<long>(e.GetServiceReference().GetProperty(Constants::SERVICE_ID)),
                   service ? service->Value() : -1});
  });
  [[maybe_unused]] auto t2 =
      fresh.AddServiceListener([&](ServiceEvent const& e) { byClass.push_back(e.GetType()); },
                               "(" + Constants::OBJECTCLASS + "=" + us_service_interface_iid<IFoo>() + ")");
  [[maybe_unused]] auto t3 =
      fresh.AddServiceListener([&](ServiceEvent const& e) { byProperty.push_back(e.GetType()); }, "(color=red)");

  stale.SetProperties({{"color", std::string("red")}});
  stale.SetProperties({{"color", std::string("blue")}});
  stale.Unregister();

  EXPECT_EQ(all, (std::vector<Heard>{{ServiceEvent::SERVICE_MODIFIED, id, 7},
                                     {ServiceEvent::SERVICE_MODIFIED, id, 7},
                                     {ServiceEvent::SERVICE_UNREGISTERING, id, 7}}));
  EXPECT_EQ(byClass, (std::vector<ServiceEvent::Type>{ServiceEvent::SERVICE_MODIFIED, ServiceEvent::SERVICE_MODIFIED,
                                                      ServiceEvent::SERVICE_UNREGISTERING}));
  EXPECT_EQ(byProperty,
            (std::vector<ServiceEvent::Type>{ServiceEvent::SERVICE_MODIFIED, ServiceEvent::SERVICE_MODIFIED_ENDMATCH}));
  EXPECT_FALSE(ref);
  EXPECT_EQ(got->Value(), 7) << "a service got before the unregistration stays usable";

  fw.Stop();
  ASSERT_EQ(fw.WaitForStop(std::chrono::milliseconds(0)).GetType(), FrameworkEvent::FRAMEWORK_STOPPED);
  std::size_t const heardBefore = all.size();
  staleWhileStopped.Unregister();
  EXPECT_EQ(all.size(), heardBefore) << "a stopped framework has no listeners";
}

// The names of what each lookup of one interface found.
struct Found {
  std::string byType, byName, byTypeAndFilter, byObjectClassFilter, single;
  bool operator==(Found const& o) const {
    return byType == o.byType && byName == o.byName && byTypeAndFilter == o.byTypeAndFilter &&
           byObjectClassFilter == o.byObjectClassFilter && single == o.single;
  }
  friend std::ostream& operator<<(std::ostream& os, Found const& f) {
    return os << "{by type: '" << f.byType << "', by name: '" << f.byName << "', by type and filter: '"
              << f.byTypeAndFilter << "', by objectclass filter: '" << f.byObjectClassFilter << "', single: '"
              << f.single << "'}";
  }
};

// A quirk of the framework that nothing may rely on. Its lookups by interface go
// through an index of the services of each interface, and an unregistration
// takes each of its interfaces out of that index as if it were listed there: an
// interface listed for exactly one service loses that entry, whichever service it
// is. A registration from before a restart is never listed by the restarted
// framework, so unregistering it there hides the restarted framework's lone
// service of each of its interfaces (one of two stays listed) from every lookup
// through the index: by interface, with or without a filter, GetServiceReference,
// and a filter that pins the objectclass. The hidden service is still registered:
// a lookup of every service or by another filter lists it, and it still works. A
// later registration of the interface is listed alone, the hidden one never comes
// back, and unregistering the hidden one hides a lone service in turn.
TEST(FrameworkLifecycleQuirkNotToRelyOn,
     UnregisteringARegistrationFromBeforeARestartHidesTheLoneServiceOfItsInterfaces) {
  Framework fw = FrameworkFactory().NewFramework();
  fw.Start();
  auto staleFooBar = fw.GetBundleContext().RegisterService<IFoo, IBar>(std::make_shared<FooBar>());
  fw.Stop();
  ASSERT_EQ(fw.WaitForStop(std::chrono::milliseconds(0)).GetType(), FrameworkEvent::FRAMEWORK_STOPPED);

  fw.Start();
  BundleContext ctx = fw.GetBundleContext();
  auto lone = ctx.RegisterService<IFoo>(std::make_shared<Foo>(1), {{"color", std::string("red")}});
  auto bar1 = ctx.RegisterService<IBar>(std::make_shared<Bar>());
  auto bar2 = ctx.RegisterService<IBar>(std::make_shared<Bar>());
  auto baz = ctx.RegisterService<IBaz>(std::make_shared<Baz>());
  std::vector<std::pair<ServiceReferenceU, std::string>> known = {{lone.GetReference(), "lone"},
                                                                  {bar1.GetReference(), "bar1"},
                                                                  {bar2.GetReference(), "bar2"},
                                                                  {baz.GetReference(), "baz"}};
  auto nameOf = [&](ServiceReferenceBase const& ref) -> std::string {
    if (!ref) return "none";
    for (auto const& [reference, name] : known)
      if (ref == reference) return name;
    return "?";
  };
  auto names = [&](auto const& refs) {
    std::string found;
    for (auto const& ref : refs) found += (found.empty() ? "" : " ") + nameOf(ref);
    return found;
  };
  // What each lookup through the index finds for interface I.
  auto lookups = [&](auto* interfaceTag) {
    using I = std::remove_pointer_t<decltype(interfaceTag)>;
    std::string const& id = us_service_interface_iid<I>();
    return Found{names(ctx.GetServiceReferences<I>()), names(ctx.GetServiceReferences(id)),
                 names(ctx.GetServiceReferences<I>("(service.id>=0)")),
                 names(ctx.GetServiceReferences("", "(" + Constants::OBJECTCLASS + "=" + id + ")")),
                 nameOf(ctx.GetServiceReference<I>())};
  };
  // What each of them finds when the index lists `listed` for the interface.
  auto listing = [](std::string const& listed) {
    std::string const first = listed.substr(0, listed.find(' '));
    return Found{listed, listed, listed, listed, listed.empty() ? "none" : first};
  };
  IFoo* const fooTag = nullptr;
  IBar* const barTag = nullptr;
  IBaz* const bazTag = nullptr;
  ASSERT_EQ(lookups(fooTag), listing("lone"));
  ASSERT_EQ(lookups(barTag), listing("bar1 bar2"));

  staleFooBar.Unregister();
  EXPECT_EQ(lookups(fooTag), listing("")) << "IFoo listed one service";
  EXPECT_EQ(lookups(barTag), listing("bar1 bar2")) << "IBar listed two";
  EXPECT_EQ(lookups(bazTag), listing("baz")) << "not an interface of the unregistered service";
  EXPECT_EQ(names(ctx.GetServiceReferences("")), "lone bar1 bar2 baz");
  EXPECT_EQ(names(ctx.GetServiceReferences("", "(color=red)")), "lone");
  std::shared_ptr<IFoo> hidden = ctx.GetService(lone.GetReference());
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->Value(), 1);

  auto later = ctx.RegisterService<IFoo>(std::make_shared<Foo>(2));
  known.emplace_back(later.GetReference(), "later");
  EXPECT_EQ(lookups(fooTag), listing("later"));
  EXPECT_EQ(names(ctx.GetServiceReferences("")), "lone bar1 bar2 baz later");

  lone.Unregister();
  EXPECT_EQ(lookups(fooTag), listing("")) << "the index listed `later` alone";
  EXPECT_EQ(names(ctx.GetServiceReferences("")), "bar1 bar2 baz later");
  fw.Stop();
  fw.WaitForStop(std::chrono::milliseconds(0));
}

// Listener tokens are counted per framework, across its restarts: a token kept
// from before a stop names no listener of the restarted framework, so removing it
// there removes nothing.
TEST(FrameworkLifecycle, ATokenFromBeforeARestartRemovesNothingInTheRestartedFramework) {
  Framework fw = FrameworkFactory().NewFramework();
  fw.Start();
  std::vector<ListenerToken> old;
  old.reserve(3);
  for (int i = 0; i < 3; ++i) old.push_back(fw.GetBundleContext().AddServiceListener([](ServiceEvent const&) {}));
  fw.Stop();
  ASSERT_EQ(fw.WaitForStop(std::chrono::milliseconds(0)).GetType(), FrameworkEvent::FRAMEWORK_STOPPED);

  fw.Start();
  BundleContext fresh = fw.GetBundleContext();
  std::vector<int> heard(3, 0);
  std::vector<ListenerToken> current;
  current.reserve(3);
  for (int i = 0; i < 3; ++i)
    current.push_back(fresh.AddServiceListener([&heard, i](ServiceEvent const&) { ++heard[i]; }));
  for (ListenerToken& token : old) fresh.RemoveListener(std::move(token));
  auto reg = fresh.RegisterService<IFoo>(std::make_shared<Foo>());
  EXPECT_EQ(heard, (std::vector<int>{1, 1, 1}));
  fw.Stop();
  fw.WaitForStop(std::chrono::milliseconds(0));
}

TEST(FrameworkLifecycle, DroppingTheLastFrameworkHandleShutsItDown) {
  std::optional<Framework> fw = FrameworkFactory().NewFramework();
  fw->Start();
  BundleContext ctx = fw->GetBundleContext();
  auto impl = std::make_shared<Foo>(9);
  std::weak_ptr<Foo> alive = impl;
  auto reg = ctx.RegisterService<IFoo>(impl);
  impl.reset();
  ServiceReference<IFoo> ref = reg.GetReference();
  std::shared_ptr<IFoo> held = ctx.GetService(ref);
  int events = 0;
  [[maybe_unused]] auto token = ctx.AddServiceListener([&](ServiceEvent const&) { ++events; });

  fw.reset();  // shuts down synchronously

  EXPECT_FALSE(ctx);
  EXPECT_FALSE(ref);
  EXPECT_NO_THROW(reg.Unregister());
  EXPECT_EQ(events, 0);
  EXPECT_EQ(held->Value(), 9);
  held.reset();
  EXPECT_TRUE(alive.expired());
}

// A context does not keep its framework alive; a Bundle handle does, the one a
// context hands out included. Once the last handle has gone (the framework
// running, so it is shut down then, synchronously), a kept context is invalid for
// good and rejects every call, the removal of a listener it added included. (A
// call still running on another thread when that happens uses freed memory in
// 3.8.12: whoever uses a context keeps a handle of its framework.)
TEST(FrameworkLifecycle, AContextDoesNotKeepItsFrameworkAlive) {
  std::optional<Framework> fw = FrameworkFactory().NewFramework();
  fw->Start();
  BundleContext ctx = fw->GetBundleContext();
  int stopping = 0;
  ListenerToken token = ctx.AddBundleListener([&](BundleEvent const& event) {
    if (event.GetType() == BundleEvent::BUNDLE_STOPPING) ++stopping;
  });
  {
    Bundle kept = ctx.GetBundle();
    fw.reset();
    EXPECT_TRUE(ctx) << "the bundle from the context keeps the framework";
    EXPECT_EQ(kept.GetState(), Bundle::STATE_ACTIVE);
    EXPECT_EQ(stopping, 0);
  }  // the last handle
  EXPECT_EQ(stopping, 1) << "shut down when the last handle went";
  EXPECT_EQ(errorOf<IllegalStateException>([&] { ctx.RemoveListener(std::move(token)); }),
            "The bundle context is no longer valid");
  ExpectEveryCallRejected(ctx);
}

// Where 3.8.12 uses freed memory the stand-in reports the fault instead: a
// context call still running on another thread (here inside a service listener
// that RegisterService calls) when the framework's last handle goes. Built against
// the stand-in only; against the real framework ctest lists it as skipped, with
// the reason in its name (CMakeLists.txt).
#ifdef CONNECTOR_STAND_IN_FRAMEWORK
TEST(FrameworkLifecycleDeathTest, AContextCallRunningWhenTheLastHandleGoesIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::optional<Framework> fw = FrameworkFactory().NewFramework();
        fw->Start();
        BundleContext ctx = fw->GetBundleContext();
        std::promise<void> inside;
        std::promise<void> released;
        [[maybe_unused]] auto token = ctx.AddServiceListener([&](ServiceEvent const&) {
          inside.set_value();
          released.get_future().wait();
        });
        std::thread registering([&] { ctx.RegisterService<IFoo>(std::make_shared<Foo>(1)); });
        inside.get_future().wait();
        fw.reset();  // the last handle, while RegisterService runs
        released.set_value();
        registering.join();
      },
      "a BundleContext call was still running on another thread");
}
#endif

}  // namespace
