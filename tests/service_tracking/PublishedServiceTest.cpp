// The published service on its own: which service a request uses, who releases
// a replaced one and on which thread, the interleavings of a request with a
// replacement (forced at the component's probe points), the holder pool running
// out, and more threads than hazard slots. Built with _GLIBCXX_ASSERTIONS, so
// that a slot index past the table's end stops the test at the std::array access
// instead of writing past it.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <connector/us_common/PublishedService.hpp>

#include "Expect.hpp"
#include "Latch.hpp"
#include "PublishedServiceOwner.hpp"

#ifndef _GLIBCXX_ASSERTIONS
#error "built with _GLIBCXX_ASSERTIONS, so that an index past the slot table fails loudly"
#endif

namespace connector::testing {
namespace {

using us_common::Lookup;
using Published = us_common::PublishedService<Recorded>;
constexpr int kPoolSize = static_cast<int>(Published::poolSize);
constexpr int kSlots = static_cast<int>(Published::slotCount);

// A thread that runs jobs handed to it, one at a time, each to its end before
// run() returns: the replacing thread of the tests.
class Worker {
 public:
  Worker() : thread([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    thread.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex);
    pending = std::move(job);
    changed.notify_all();
    changed.wait(lock, [this] { return !pending; });
  }
  std::thread::id id() const { return thread.get_id(); }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return stopping || pending; });
      if (!pending) {
        return;
      }
      lock.unlock();
      pending();
      lock.lock();
      pending = nullptr;
      changed.notify_all();
    }
  }

  std::mutex mutex;  // guards pending and stopping
  std::condition_variable changed;
  std::function<void()> pending;
  bool stopping = false;
  std::thread thread;  // last: started once the rest is there
};

// Who releases a replaced service: the replacing thread when no request uses it,
// otherwise the last request to finish with it, on its thread, and not before.
// Rows: how many requests use service 1 when it is replaced, and the order in
// which they finish.
TEST(PublishedService, AReplacedServiceIsReleasedByTheReplacerOrTheLastRequestStillUsingIt) {
  struct Case {
    const char* name;
    std::vector<std::size_t> finishing;  // one entry per request inside its use, in finishing order
  };
  const Case cases[] = {
      {"no request uses it", {}},
      {"one request uses it", {0}},
      {"two use it, the first in finishes last", {1, 0}},
      {"two use it, the last in finishes last", {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services services(2);
    Owner<Published> owner;
    owner.install(services.make(1));
    HeldRequests held;
    for (std::size_t i = 0; i < c.finishing.size(); ++i) {
      held.enter(owner);
    }
    const std::thread::id replacer = std::this_thread::get_id();
    owner.install(services.make(2));
    EXPECT_EQ(owner.numberNow(), 2) << "a request after the replace returned uses the new service";
    for (std::size_t k = 0; k < c.finishing.size(); ++k) {
      EXPECT_EQ(services.of(1).count.load(), 0) << "released while " << c.finishing.size() - k << " request(s) use it";
      EXPECT_EQ(held.finish(c.finishing[k]), 1);
    }
    ASSERT_EQ(services.of(1).count.load(), 1);
    EXPECT_EQ(services.of(1).on, c.finishing.empty() ? replacer : held.threadOf(c.finishing.back()));
    EXPECT_EQ(services.of(2).count.load(), 0);
  }
}

// A request inside a request on the same thread finds its slot in use: it calls
// nothing and says so (the tracker then takes the current service under its
// lock), and leaves the outer request's protection alone.
TEST(PublishedService, ARequestInsideARequestMissesAndLeavesTheOuterOneProtected) {
  Services services(2);
  Owner<Published> owner;
  owner.install(services.make(1));
  Lookup inner = Lookup::Used;
  bool innerCalled = false;
  const Lookup outer = owner.published.use([&](Recorded& service) {
    owner.install(services.make(2));
    inner = owner.published.use([&](Recorded&) { innerCalled = true; });
    EXPECT_EQ(service.number(), 1) << "the outer request's service went";
  });
  EXPECT_EQ(outer, Lookup::Used);
  EXPECT_EQ(inner, Lookup::Missed);
  EXPECT_FALSE(innerCalled);
  EXPECT_EQ(services.of(1).count.load(), 1);
  EXPECT_EQ(services.of(1).on, std::this_thread::get_id()) << "released as the outer request finished";
  EXPECT_EQ(owner.numberNow(), 2) << "the slot is free again";
}

TEST(PublishedService, NothingPublishedCallsNothing) {
  Services services(1);
  Owner<Published> owner;
  bool called = false;
  EXPECT_EQ(owner.published.use([&](Recorded&) { called = true; }), Lookup::None);
  owner.install(services.make(1));
  owner.install(nullptr);
  EXPECT_EQ(owner.published.use([&](Recorded&) { called = true; }), Lookup::None);
  EXPECT_FALSE(called);
  EXPECT_EQ(services.of(1).count.load(), 1);
}

// A probe whose points run what the test sets, on the request's thread.
struct ScriptedProbe {
  static inline std::function<void(const void*)> atBeforeMark;
  static inline std::function<void(const void*)> atBeforeCheck;
  static inline std::function<void()> atBeforeHandOver;
  static void beforeMark(const void* holder) {
    if (atBeforeMark) atBeforeMark(holder);
  }
  static void beforeCheck(const void* holder) {
    if (atBeforeCheck) atBeforeCheck(holder);
  }
  static void beforeHandOver() {
    if (atBeforeHandOver) atBeforeHandOver();
  }
};
using Probed = us_common::PublishedService<Recorded, ScriptedProbe>;

class PublishedServiceInterleavings : public ::testing::Test {
 protected:
  ~PublishedServiceInterleavings() override {
    ScriptedProbe::atBeforeMark = nullptr;
    ScriptedProbe::atBeforeCheck = nullptr;
    ScriptedProbe::atBeforeHandOver = nullptr;
  }
};

// A request meets replacements at each point of its lookup, made on another
// thread while the request waits at the point (the probe), or inside its use.
// Each row: where the replacements happen, what the request then does, which
// service it uses, who releases each service (Nobody: still alive), and which
// service a request made afterwards uses.
TEST_F(PublishedServiceInterleavings, ARequestMeetingReplacementsUsesAServicePublishedDuringItAndLeavesNoneBehind) {
  enum class At { BeforeMark, BeforeCheck, InUse };
  struct Step {
    At at;
    int attempt;                // of the lookup's two (1 or 2); 0 for InUse
    std::vector<int> installs;  // made there in turn, on the replacing thread; 0 clears
  };
  enum class By { Nobody, Replacer, Request };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Lookup lookup;
    int used;                  // 0: nothing called
    std::vector<By> released;  // for services 1, 2, ...
    int after;                 // what a request made afterwards uses; 0: none
    bool reusesTheHolder;      // the row is about a pooled holder reused under the request
  };
  const Case cases[] = {
      {"replaced before the mark: the check sees it, and the request follows",
       {{At::BeforeMark, 1, {2}}},
       Lookup::Used,
       2,
       {By::Replacer, By::Nobody},
       2,
       false},
      {"replaced between the mark and the check: the replacer hands the old one over to the request",
       {{At::BeforeCheck, 1, {2}}},
       Lookup::Used,
       2,
       {By::Request, By::Nobody},
       2,
       false},
      {"cleared before the mark", {{At::BeforeMark, 1, {0}}}, Lookup::Missed, 0, {By::Replacer}, 0, false},
      {"cleared between the mark and the check",
       {{At::BeforeCheck, 1, {0}}},
       Lookup::Missed,
       0,
       {By::Request},
       0,
       false},
      {"replaced before each check: the request gives up",
       {{At::BeforeCheck, 1, {2}}, {At::BeforeCheck, 2, {3}}},
       Lookup::Missed,
       0,
       {By::Request, By::Request, By::Nobody},
       3,
       false},
      {"replaced before each mark: the request gives up",
       {{At::BeforeMark, 1, {2}}, {At::BeforeMark, 2, {3}}},
       Lookup::Missed,
       0,
       {By::Replacer, By::Replacer, By::Nobody},
       3,
       false},
      {"replaced twice between the mark and the check: the request follows to the newest",
       {{At::BeforeCheck, 1, {2, 3}}},
       Lookup::Used,
       3,
       {By::Request, By::Replacer, By::Nobody},
       3,
       false},
      {"replaced twice before the mark: the holder it loaded is published again, with the newer service",
       {{At::BeforeMark, 1, {2, 3}}},
       Lookup::Used,
       3,
       {By::Replacer, By::Replacer, By::Nobody},
       3,
       true},
      {"its reused holder replaced while in use: the mark protects the holder's new service",
       {{At::BeforeMark, 1, {2, 3}}, {At::InUse, 0, {4}}},
       Lookup::Used,
       3,
       {By::Replacer, By::Replacer, By::Request, By::Nobody},
       4,
       true},
      {"replaced while in use", {{At::InUse, 0, {2}}}, Lookup::Used, 1, {By::Request, By::Nobody}, 2, false},
      {"replaced twice while in use: only the one in use waits for the request",
       {{At::InUse, 0, {2, 3}}},
       Lookup::Used,
       1,
       {By::Request, By::Replacer, By::Nobody},
       3,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services services(c.released.size());
    Owner<Probed> owner;
    Worker replacer;
    owner.install(services.make(1));
    const auto runSteps = [&](At at, int attempt) {
      for (const Step& step : c.steps) {
        if (step.at == at && step.attempt == attempt) {
          replacer.run([&] {
            for (const int n : step.installs) owner.install(services.make(n));
          });
        }
      }
    };
    int marks = 0;
    int checks = 0;
    const void* loaded = nullptr;   // the holder the request marks first
    const void* checked = nullptr;  // the holder of its last check
    ScriptedProbe::atBeforeMark = [&](const void* holder) {
      if (++marks == 1) loaded = holder;
      runSteps(At::BeforeMark, marks);
    };
    ScriptedProbe::atBeforeCheck = [&](const void* holder) {
      checked = holder;
      runSteps(At::BeforeCheck, ++checks);
    };
    int used = 0;
    const Lookup lookup = owner.published.use([&](Recorded& service) {
      runSteps(At::InUse, 0);
      used = service.number();
    });
    ScriptedProbe::atBeforeMark = nullptr;
    ScriptedProbe::atBeforeCheck = nullptr;
    EXPECT_EQ(lookup, c.lookup);
    if (c.reusesTheHolder) {
      // It found the newer service in the holder it had loaded with service 1;
      // otherwise the row would not test what it names.
      EXPECT_EQ(checked, loaded) << "the service it used is not in the holder it loaded";
    }
    EXPECT_EQ(used, c.used);
    for (std::size_t i = 0; i < c.released.size(); ++i) {
      const int n = static_cast<int>(i + 1);
      const Release& release = services.of(n);
      if (c.released[i] == By::Nobody) {
        EXPECT_EQ(release.count.load(), 0) << "service " << n << " released";
        continue;
      }
      ASSERT_EQ(release.count.load(), 1) << "service " << n << " released so many times";
      EXPECT_EQ(release.on, c.released[i] == By::Replacer ? replacer.id() : std::this_thread::get_id())
          << "service " << n << " released on the wrong thread";
    }
    EXPECT_EQ(owner.numberNow(), c.after);
  }
}

// The request finishes after retire has found its mark and before retire hands
// it the release: its slot is clear by then, so retire, not the request, releases
// the service, once, on the replacing thread.
TEST_F(PublishedServiceInterleavings, ARequestThatFinishesWhileTheReplacedServiceIsHandedOverLeavesItToTheReplacer) {
  Services services(2);
  Owner<Probed> owner;
  owner.install(services.make(1));
  Latch inside(1);
  Latch handingOver(1);
  Latch requestDone(1);
  int used = 0;
  std::thread request([&] {
    owner.published.use([&](Recorded& service) {
      used = service.number();
      inside.countDown();
      EXPECT_TRUE(handingOver.wait());
    });
    requestDone.countDown();
  });
  if (!inside.wait()) {
    request.join();  // a joinable thread going out of scope would terminate the process
    FAIL() << "the request never reached its service";
  }
  ScriptedProbe::atBeforeHandOver = [&] {
    handingOver.countDown();
    EXPECT_TRUE(requestDone.wait());
  };
  owner.install(services.make(2));
  ScriptedProbe::atBeforeHandOver = nullptr;
  request.join();
  EXPECT_EQ(used, 1);
  ASSERT_EQ(services.of(1).count.load(), 1);
  EXPECT_EQ(services.of(1).on, std::this_thread::get_id());
  EXPECT_EQ(owner.numberNow(), 2);
}

// Every pooled holder is in use (the published one, and the replaced ones that
// requests still use): the next service needs a spare from the heap, which the
// caller makes outside the lock. The heap holder is released like a pooled one,
// by the last request still using it. A spare made while every pooled holder was
// in use, when one is free again by the replace, stays with the caller.
TEST(PublishedService, WhenEveryPooledHolderIsInUseTheServiceGoesInASpareFromTheHeap) {
  Services services(kPoolSize + 2);
  Owner<Published> owner;
  HeldRequests held;
  for (int n = 1; n < kPoolSize; ++n) {
    owner.install(services.make(n));
    EXPECT_FALSE(owner.needsSpare());
    held.enter(owner);
  }
  owner.install(services.make(kPoolSize));
  EXPECT_TRUE(owner.needsSpare()) << "services 1.." << kPoolSize - 1 << " are in use, " << kPoolSize << " is published";
  const int onTheHeap = kPoolSize + 1;
  owner.install(services.make(onTheHeap));
  EXPECT_EQ(owner.numberNow(), onTheHeap);
  held.enter(owner);  // uses the heap holder
  EXPECT_EQ(services.of(kPoolSize).count.load(), 1) << "no request used it";

  owner.install(services.make(kPoolSize + 2));
  EXPECT_EQ(services.of(onTheHeap).count.load(), 0) << "released under the request that uses it";
  EXPECT_EQ(held.finish(held.size() - 1), onTheHeap);
  EXPECT_EQ(services.of(onTheHeap).count.load(), 1);
  EXPECT_EQ(services.of(onTheHeap).on, held.threadOf(held.size() - 1));
  for (std::size_t i = 0; i + 1 < held.size(); ++i) {
    EXPECT_EQ(held.finish(i), static_cast<int>(i + 1));
    EXPECT_EQ(services.of(static_cast<int>(i + 1)).count.load(), 1);
  }
}

TEST(PublishedService, ASpareNotNeededByTheReplaceStaysWithTheCaller) {
  Services services(kPoolSize + 1);
  Owner<Published> owner;
  HeldRequests held;
  for (int n = 1; n < kPoolSize; ++n) {
    owner.install(services.make(n));
    held.enter(owner);
  }
  owner.install(services.make(kPoolSize));
  ASSERT_TRUE(owner.needsSpare());
  Published::Spare spare = Published::makeSpare();
  held.finish(0);  // its holder is free again
  {
    Published::Retired old(owner.published);
    const connector::detail::MutexLock lock(owner.mutex);
    owner.published.replace(owner.mutex, services.make(kPoolSize + 1), spare, old);
  }
  EXPECT_NE(spare, nullptr) << "the replace took the spare while a pooled holder was free";
  EXPECT_EQ(owner.numberNow(), kPoolSize + 1);
}

// The hazard slots are fewer than a process may have threads: each thread takes
// the next slot, round the table, so the thread after the table's last shares
// the first one's. The first request's thread stays inside its use of service 1
// while the next threads take the other slots, one after the other, and one
// more makes a request: it finds its slot taken and misses (the owner serves it
// under the lock instead), and leaves the first request's mark alone, so the
// service that replaces 1 meanwhile leaves it alive until the first request
// finishes, on whose thread it then goes.
TEST(PublishedService, TheThreadAfterTheTablesLastSharesTheFirstOnesSlot) {
  Services services(2);
  Owner<Published> owner;
  owner.install(services.make(1));
  HeldRequests first;
  first.enter(owner);
  for (int slot = 1; slot < kSlots; ++slot) {
    std::thread([&] { EXPECT_EQ(owner.numberNow(), 1); }).join();
  }
  Lookup shared = Lookup::Used;
  int sharedUsed = 0;
  std::thread([&] {
    shared = owner.published.use([](Recorded&) {});
    sharedUsed = owner.numberNow();
  }).join();
  EXPECT_EQ(shared, Lookup::Missed) << "the slot is the first request's";
  EXPECT_EQ(sharedUsed, 1) << "served under the lock";

  owner.install(services.make(2));
  EXPECT_EQ(services.of(1).count.load(), 0) << "released while the first request still uses it";
  EXPECT_EQ(first.finish(0), 1);
  EXPECT_EQ(services.of(1).count.load(), 1);
  EXPECT_EQ(services.of(1).on, first.threadOf(0)) << "released by its last request, as it finished";
}

// More threads than slots make requests without pause while the service is
// replaced and cleared, for ThreadSanitizer and AddressSanitizer: a request
// that misses (its slot shared) is served under the lock; no service is used
// after its release, and every service is released once.
TEST(PublishedService, MoreThreadsThanSlotsWhileServicesChange) {
  const int threads = kSlots + 8;
  constexpr int kReplacements = 300;
  Services services(kReplacements);
  {
    Owner<Published> owner;
    std::atomic<bool> done{false};
    Latch started(threads);
    std::vector<std::thread> requests;
    requests.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      requests.emplace_back([&] {
        started.countDown();
        while (!done.load()) {
          owner.numberNow();
          // Lets the replacing thread run where threads take turns (valgrind
          // runs one at a time, and 72 spinning ones would starve it).
          std::this_thread::yield();
        }
      });
    }
    // The threads are joined before the test may stop: a vector of joinable
    // threads going out of scope would terminate the process.
    const bool allStarted = started.wait();
    for (int n = 1; allStarted && n <= kReplacements; ++n) {
      owner.install(services.make(n % 3 == 0 ? 0 : n));
    }
    done = true;
    for (std::thread& t : requests) t.join();
    ASSERT_TRUE(allStarted);
  }
  for (int n = 1; n <= kReplacements; ++n) {
    EXPECT_EQ(services.of(n).count.load(), n % 3 == 0 ? 0 : 1) << "service " << n;
  }
}

}  // namespace
}  // namespace connector::testing
