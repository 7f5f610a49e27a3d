// Service event delivery: timing, threads, listener faults and re-entrancy.

#include "TestSupport.h"

#include <cppmicroservices/ServiceEvent.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace cppmicroservices;
using namespace csi_test;

namespace {

using EventDelivery = FrameworkTest;

TEST_F(EventDelivery, IsSynchronousOnTheCallingThreadBeforeTheCallReturns) {
  struct Seen {
    ServiceEvent::Type type;
    std::thread::id thread;
  };
  // No lock guards this vector: the worker makes every change, and each delivery runs on the
  // thread that made the change, so one thread does all the reading and writing.
  std::vector<Seen> seen;
  [[maybe_unused]] auto token = ctx.AddServiceListener([&](ServiceEvent const& e) {
    seen.push_back({e.GetType(), std::this_thread::get_id()});
  });

  // The steps below share this handle by reference, so their order matters: the first fills it,
  // the second modifies that registration and the third ends it.
  ServiceRegistration<IFoo> reg;
  struct Step {
    int line;
    std::function<void()> change;
    ServiceEvent::Type expected;
  };
  std::vector<Step> const steps = {
      {__LINE__, [&] { reg = ctx.RegisterService<IFoo>(std::make_shared<Foo>()); }, ServiceEvent::SERVICE_REGISTERED},
      {__LINE__,
       [&] {
         reg.SetProperties({{"k", 1}});
       },
       ServiceEvent::SERVICE_MODIFIED},
      {__LINE__, [&] { reg.Unregister(); }, ServiceEvent::SERVICE_UNREGISTERING},
  };
  // Run from a thread of its own, so that "the calling thread" is not just the main one.
  std::thread worker([&] {
    for (auto const& step : steps) {
      SCOPED_TRACE(testing::Message() << __FILE__ << ":" << step.line);
      // Counting right before and right after the change shows that the event arrived before the
      // call returned: for the first step the size goes from 0 to 1. The ASSERT leaves just the
      // worker's lambda, which also keeps back() off an empty vector.
      std::size_t before = seen.size();
      step.change();
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().type, step.expected);
      EXPECT_EQ(seen.back().thread, std::this_thread::get_id());
    }
  });
  // The worker uses locals of this test by reference, and destroying a joinable std::thread ends
  // the program, so the join has to come before the scope closes.
  worker.join();
}

TEST_F(EventDelivery, UnregisteringComesAfterRemovalFromLookupsWhileTheServiceStillWorks) {
  auto impl = std::make_shared<Foo>(7);
  std::weak_ptr<Foo> alive = impl;
  auto reg = ctx.RegisterService<IFoo>(impl);
  // Giving up the test's own pointer leaves the registration and, from GetService on, held as
  // owners. Without this reset the weak pointer could not expire at the end.
  impl.reset();
  ServiceReference<IFoo> ref = reg.GetReference();
  std::shared_ptr<IFoo> held = ctx.GetService(ref);

  int unregistering = 0;
  // Added after the registration, so the events that reach it start with the unregistration.
  [[maybe_unused]] auto token = ctx.AddServiceListener([&](ServiceEvent const& e) {
    if (e.GetType() != ServiceEvent::SERVICE_UNREGISTERING) return;
    ++unregistering;
    // Two views of the same moment: a lookup by interface no longer finds the service, yet the
    // reference carried by the event still yields a working object. A listener can therefore use
    // the service for its cleanup.
    EXPECT_TRUE(ctx.GetServiceReferences<IFoo>().empty());
    ServiceReference<IFoo> inEvent = e.GetServiceReference<IFoo>();
    EXPECT_TRUE(inEvent);
    auto service = ctx.GetService(inEvent);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->Value(), 7);
    EXPECT_NO_THROW(reg.Unregister());  // re-entrant: returns silently
  });

  reg.Unregister();
  // Stays at 1 although the listener called Unregister() again, so the nested call raised no
  // second event.
  EXPECT_EQ(unregistering, 1);
  // The reference was taken while the service was registered and turns false with the
  // unregistration. GetService() then rejects it with the same message as a default constructed
  // one.
  EXPECT_FALSE(ref);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { ctx.GetService(ref); }),
            "Default constructed ServiceReference is not a valid input to GetService()");

  // The pointer obtained before keeps the object alive, and only it does.
  EXPECT_FALSE(alive.expired());
  EXPECT_EQ(held->Value(), 7);
  held.reset();
  EXPECT_TRUE(alive.expired());

  // Once the outer Unregister() has finished, another call throws, unlike the nested call made
  // from inside the event.
  EXPECT_EQ(errorOf<std::logic_error>([&] { reg.Unregister(); }), "Service is unregistered");
  EXPECT_EQ(errorOf<std::logic_error>([&] { reg.SetProperties({}); }), "Service is unregistered");
  EXPECT_EQ(errorOf<std::logic_error>([&] { reg.GetReference(); }), "Service is unregistered");
  EXPECT_TRUE(reg);  // still attached to its registration
}

TEST_F(EventDelivery, SetPropertiesSendsModifiedAndEndMatchByFilter) {
  using T = ServiceEvent::Type;
  struct Case {
    int line;
    std::string from;
    std::string to;
    std::vector<T> redListener;  // filter (color=red)
    std::vector<T> anyListener;  // empty filter
  };
  // The filtered listener is judged by the properties before and after the change. From red to
  // green it matched before and no longer does, so it gets ENDMATCH; from blue to green it matched
  // neither time and gets nothing. The unfiltered listener gets MODIFIED in each case.
  std::vector<Case> const cases = {
      {__LINE__, "blue", "red", {T::SERVICE_MODIFIED}, {T::SERVICE_MODIFIED}},
      {__LINE__, "red", "red", {T::SERVICE_MODIFIED}, {T::SERVICE_MODIFIED}},
      {__LINE__, "red", "green", {T::SERVICE_MODIFIED_ENDMATCH}, {T::SERVICE_MODIFIED}},
      {__LINE__, "green", "green", {}, {T::SERVICE_MODIFIED}},
      {__LINE__, "blue", "green", {}, {T::SERVICE_MODIFIED}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << __FILE__ << ":" << c.line << " " << c.from << " -> " << c.to);
    auto reg = ctx.RegisterService<IFoo>(std::make_shared<Foo>(), {{"color", std::string(c.from)}});
    std::vector<T> red;
    std::vector<T> any;
    // Shared by both listeners, because red and any on their own cannot show which of the two was
    // called first.
    std::vector<T> all;  // every delivery, in order
    [[maybe_unused]] auto t1 = ctx.AddServiceListener(
        [&](ServiceEvent const& e) {
          red.push_back(e.GetType());
          all.push_back(e.GetType());
        },
        "(color=red)");
    [[maybe_unused]] auto t2 = ctx.AddServiceListener([&](ServiceEvent const& e) {
      any.push_back(e.GetType());
      all.push_back(e.GetType());
    });

    reg.SetProperties({{"color", std::string(c.to)}});

    EXPECT_EQ(red, c.redListener);
    EXPECT_EQ(any, c.anyListener);
    // Without an ENDMATCH this is all.end(), so the search below covers an empty range and passes.
    // For red to green, all has to be MODIFIED, then ENDMATCH.
    auto firstEnd = std::find(all.begin(), all.end(), T::SERVICE_MODIFIED_ENDMATCH);
    EXPECT_EQ(std::find(firstEnd, all.end(), T::SERVICE_MODIFIED), all.end()) << "MODIFIED after ENDMATCH";
    // The lambdas write to vectors of this iteration, so both listeners have to go before the
    // vectors do; otherwise the next round's registration could reach them.
    ctx.RemoveListener(std::move(t1));
    ctx.RemoveListener(std::move(t2));
    reg.Unregister();
  }
}

TEST_F(EventDelivery, ListenerExceptionIsContainedAndReported) {
  std::vector<std::string> errors;
  std::exception_ptr thrown;
  [[maybe_unused]] auto fwToken = ctx.AddFrameworkListener([&](FrameworkEvent const& e) {
    if (e.GetType() == FrameworkEvent::FRAMEWORK_ERROR) {
      errors.push_back(e.GetMessage());
      // Holding the exception_ptr keeps the exception alive after the delivery, so that it can be
      // rethrown below and its original text compared.
      thrown = e.GetThrowable();
    }
  });
  int others = 0;
  [[maybe_unused]] auto bad =
      ctx.AddServiceListener([](ServiceEvent const&) { throw std::runtime_error("listener failure"); });
  [[maybe_unused]] auto good = ctx.AddServiceListener([&](ServiceEvent const&) { ++others; });

  ServiceRegistration<IFoo> reg;
  ASSERT_NO_THROW(reg = ctx.RegisterService<IFoo>(std::make_shared<Foo>()));
  EXPECT_EQ(ctx.GetServiceReferences<IFoo>().size(), 1u);
  EXPECT_EQ(others, 1);
  EXPECT_EQ(errors, std::vector<std::string>{"Service listener in system_bundle threw an exception!"});
  ASSERT_TRUE(thrown);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { std::rethrow_exception(thrown); }), "listener failure");

  ASSERT_NO_THROW(reg.Unregister());
  EXPECT_TRUE(ctx.GetServiceReferences<IFoo>().empty());
  // The throwing listener stays registered: the unregistration makes it fail a second time, which
  // gives a second error report, and the other listener is again called regardless.
  EXPECT_EQ(others, 2);
  EXPECT_EQ(errors.size(), 2u);
}

using ReentrantListener = FrameworkTest;

TEST_F(ReentrantListener, NestedRegistrationIsDeliveredDepthFirst) {
  std::vector<std::string> trace;
  ServiceRegistration<IBar> inner;
  // RegisterService() inside the callback calls this same listener again before it returns, which
  // puts the whole IBar delivery between "begin IFoo" and "registered IBar". The recursion ends
  // there because the IBar branch registers nothing.
  [[maybe_unused]] auto token = ctx.AddServiceListener([&](ServiceEvent const& e) {
    if (e.GetType() != ServiceEvent::SERVICE_REGISTERED) return;
    bool const isFoo = e.GetServiceReference().IsConvertibleTo(us_service_interface_iid<IFoo>());
    std::string const name = isFoo ? "IFoo" : "IBar";
    trace.push_back("begin " + name);
    if (isFoo) {
      inner = ctx.RegisterService<IBar>(std::make_shared<Bar>());
      trace.push_back("registered IBar");
    }
    trace.push_back("end " + name);
  });
  auto outer = ctx.RegisterService<IFoo>(std::make_shared<Foo>());
  EXPECT_EQ(trace, (std::vector<std::string>{"begin IFoo", "begin IBar", "end IBar", "registered IBar", "end IFoo"}));
  EXPECT_EQ(ctx.GetServiceReferences<IBar>().size(), 1u);
}

TEST_F(ReentrantListener, CanUnregisterAndQueryFromInsideAnEvent) {
  auto foo = ctx.RegisterService<IFoo>(std::make_shared<Foo>());
  std::vector<std::string> trace;
  [[maybe_unused]] auto token = ctx.AddServiceListener([&](ServiceEvent const& e) {
    bool const isBar = e.GetServiceReference().IsConvertibleTo(us_service_interface_iid<IBar>());
    if (e.GetType() == ServiceEvent::SERVICE_UNREGISTERING) trace.push_back("unregistering");
    // Registering IBar triggers the removal of IFoo. The nested UNREGISTERING event runs through
    // this listener first, so "unregistering" is traced before "foo gone". The IBar service being
    // announced can already be looked up.
    if (isBar && e.GetType() == ServiceEvent::SERVICE_REGISTERED) {
      foo.Unregister();
      trace.push_back(ctx.GetServiceReferences<IFoo>().empty() ? "foo gone" : "foo still there");
      EXPECT_EQ(ctx.GetServiceReferences<IBar>().size(), 1u);
    }
  });
  auto bar = ctx.RegisterService<IBar>(std::make_shared<Bar>());
  EXPECT_EQ(trace, (std::vector<std::string>{"unregistering", "foo gone"}));
}

TEST_F(ReentrantListener, RemovedBeforeItsTurnIsNotCalled) {
  int calls = 0;
  ListenerToken first;
  ListenerToken second;
  // Both lambdas capture the tokens by reference, since second is assigned after this one is
  // created; no event is sent until both are set. Whichever listener runs first removes the other,
  // so the test does not depend on the delivery order. Bundle listeners differ: during a stop, two
  // that remove each other are both called.
  first = ctx.AddServiceListener([&](ServiceEvent const&) {
    ++calls;
    ctx.RemoveListener(std::move(second));
  });
  second = ctx.AddServiceListener([&](ServiceEvent const&) {
    ++calls;
    ctx.RemoveListener(std::move(first));
  });
  auto reg = ctx.RegisterService<IFoo>(std::make_shared<Foo>());
  EXPECT_EQ(calls, 1) << "the two listeners remove each other: exactly one may run";
  reg.Unregister();
  EXPECT_EQ(calls, 2) << "only the survivor runs again";
}

TEST_F(ReentrantListener, SelfRemovalAndAdditionDuringDelivery) {
  int selfRemoving = 0;
  int added = 0;
  ListenerToken self;
  ListenerToken late;
  self = ctx.AddServiceListener([&](ServiceEvent const&) {
    ++selfRemoving;
    // The lambda goes on using its captures after removing itself, so this also exercises a
    // listener that must outlive its own removal until the call returns.
    ctx.RemoveListener(std::move(self));
    late = ctx.AddServiceListener([&](ServiceEvent const&) { ++added; });
  });
  auto reg = ctx.RegisterService<IFoo>(std::make_shared<Foo>());
  EXPECT_EQ(selfRemoving, 1);
  EXPECT_EQ(added, 0) << "a listener added during a delivery does not get that event";
  reg.Unregister();
  EXPECT_EQ(selfRemoving, 1);
  EXPECT_EQ(added, 1) << "but it gets the next one";
}

TEST_F(ReentrantListener, FrameworkStopFromInsideAListener) {
  Framework framework = fw;
  // The lambda holds its own copy of the framework handle, and mutable lets it call Stop() on that
  // copy. Stop() does not wait for the shutdown to finish, so the registration can return and the
  // test waits afterwards, with 0 meaning no time limit.
  [[maybe_unused]] auto token = ctx.AddServiceListener([framework](ServiceEvent const&) mutable { framework.Stop(); });
  auto reg = ctx.RegisterService<IFoo>(std::make_shared<Foo>());
  EXPECT_EQ(fw.WaitForStop(std::chrono::milliseconds(0)).GetType(), FrameworkEvent::FRAMEWORK_STOPPED);
  EXPECT_FALSE(ctx);
}

using ConcurrentDelivery = FrameworkTest;

// Each worker stores its own number here, so a listener can tell which thread it runs on. The
// initial -1 equals no owner, so a delivery on a thread that is not a worker would count as
// foreign.
thread_local int currentWorker = -1;

TEST_F(ConcurrentDelivery, EachEventIsDeliveredOnTheThreadThatMadeTheChange) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  // Atomic because the four workers run the listener at the same time.
  std::atomic<int> registered{0};
  std::atomic<int> unregistering{0};
  std::atomic<int> foreign{0};
  [[maybe_unused]] auto token = ctx.AddServiceListener([&](ServiceEvent const& e) {
    // Runs for both event types, so the properties must still be readable while the service is
    // being unregistered.
    if (any_cast<int>(e.GetServiceReference().GetProperty("owner")) != currentWorker) ++foreign;
    if (e.GetType() == ServiceEvent::SERVICE_REGISTERED)
      ++registered;
    else if (e.GetType() == ServiceEvent::SERVICE_UNREGISTERING)
      ++unregistering;
  });

  // Holds the workers back until all of them exist, so that their rounds overlap instead of
  // running one thread after another.
  Latch start(1);
  std::vector<std::thread> workers;
  workers.reserve(kThreads);
  for (int k = 0; k < kThreads; ++k) {
    workers.emplace_back([&, k] {
      currentWorker = k;
      start.WaitFor();
      for (int r = 0; r < kRounds; ++r) {
        auto reg = ctx.RegisterService<IFoo>(std::make_shared<Foo>(r), {{"owner", k}});
        reg.Unregister();
      }
    });
  }
  start.CountDown();
  for (auto& w : workers) w.join();

  // Each round registers and unregisters once, so 4 threads with 100 rounds give 400 events of
  // each type.
  EXPECT_EQ(registered, kThreads * kRounds);
  EXPECT_EQ(unregistering, kThreads * kRounds);
  EXPECT_EQ(foreign, 0);
  EXPECT_TRUE(ctx.GetServiceReferences<IFoo>().empty());
}

TEST_F(ConcurrentDelivery, DeliveriesOverlapAndRemoveListenerDoesNotWaitForThem) {
  // Each of two deliveries waits until both are inside the listener: this only
  // completes if deliveries from different threads run at the same time.
  Latch bothInside(2);
  // Keeps both callbacks inside the listener while the main thread removes it.
  Latch release(1);
  std::atomic<bool> overlapped{true};
  std::atomic<int> inside{0};
  [[maybe_unused]] auto token = ctx.AddServiceListener([&](ServiceEvent const& e) {
    if (e.GetType() != ServiceEvent::SERVICE_REGISTERED) return;
    // Counted before the latch, so once bothInside opens both increments have happened and inside
    // reads 2 until release lets the callbacks go on.
    ++inside;
    bothInside.CountDown();
    if (!bothInside.WaitFor()) overlapped = false;
    release.WaitFor();
    --inside;
  });

  std::vector<std::thread> registrars;
  registrars.reserve(2);
  for (int i = 0; i < 2; ++i) registrars.emplace_back([this] { ctx.RegisterService<IFoo>(std::make_shared<Foo>()); });

  // Stored rather than asserted: an early return here would skip the release and the joins and
  // destroy threads that are still joinable.
  bool const both = bothInside.WaitFor();
  ctx.RemoveListener(std::move(token));  // must not wait for the running callbacks
  EXPECT_TRUE(both) << "deliveries from different threads did not overlap";
  if (both) {
    EXPECT_EQ(inside, 2) << "RemoveListener waited for listeners running on other threads";
  }
  // Has to come before the joins, because the registrars are still waiting for it inside their
  // callbacks.
  release.CountDown();
  for (auto& r : registrars) r.join();
  EXPECT_TRUE(overlapped);
}

}  // namespace
