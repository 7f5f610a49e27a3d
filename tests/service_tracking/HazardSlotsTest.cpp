// The ready path's hazard slots are fewer than a process may have threads: each
// thread takes the next slot, round the table, so the 65th thread to make a
// request shares the first one's slot. Built with _GLIBCXX_ASSERTIONS, so that a
// slot index past the table's end stops the test at the std::array access instead
// of writing past it.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <connector/us_common/MicroServiceFactoryWrapper.hpp>

#include "Expect.hpp"
#include "RunningFramework.hpp"

#ifndef _GLIBCXX_ASSERTIONS
#error "built with _GLIBCXX_ASSERTIONS, so that an index past the slot table fails loudly"
#endif

namespace connector::testing {
namespace {

using Tracker = us_common::MicroServiceFactoryWrapperImpl<Widget>;

// A widget that says where it was destroyed, and refuses use after that.
struct Recorded final : Widget {
  Recorded(int n, std::atomic<bool>& destroyed, std::thread::id& on) : n(n), destroyed(destroyed), on(on) {}
  ~Recorded() override {
    on = std::this_thread::get_id();
    destroyed = true;
  }
  int number() const override {
    EXPECT_FALSE(destroyed.load()) << "a destroyed widget was used";
    return n;
  }
  int n;
  std::atomic<bool>& destroyed;
  std::thread::id& on;
};

// The first request's thread stays inside its use of service 1 while 63 more
// threads take the other slots, one after the other, and a 65th makes a request:
// it finds its slot (the first one's) taken, is served under the lock instead,
// and leaves the first request's mark alone, so the service that replaces 1
// meanwhile leaves it alive until the first request finishes, on whose thread it
// then goes.
TEST(HazardSlots, TheSixtyFifthThreadSharesTheFirstOnesSlot) {
  constexpr int kSlots = 64;
  const auto tracker = std::make_shared<Tracker>();
  std::atomic<bool> firstGone{false};
  std::thread::id firstGoneOn;
  std::atomic<bool> secondGone{false};
  std::thread::id secondGoneOn;
  tracker->setService(std::make_shared<Recorded>(1, firstGone, firstGoneOn));

  Gate inside;
  Gate proceed;
  std::thread::id firstThread;
  int firstUsed = -1;
  std::thread first([&] {
    firstThread = std::this_thread::get_id();
    tracker->withService([&](Widget& w) {
      firstUsed = w.number();
      inside.open();
      proceed.wait();
      firstUsed = w.number();  // still alive
    });
  });
  inside.wait();
  for (int slot = 1; slot < kSlots; ++slot) {
    std::thread([&] { tracker->withService([](Widget& w) { w.number(); }); }).join();
  }
  int sharedUsed = -1;
  bool sharedServed = false;
  std::thread([&] { sharedServed = tracker->withService([&](Widget& w) { sharedUsed = w.number(); }); }).join();
  EXPECT_TRUE(sharedServed);
  EXPECT_EQ(sharedUsed, 1);

  tracker->setService(std::make_shared<Recorded>(2, secondGone, secondGoneOn));
  EXPECT_FALSE(firstGone.load()) << "released while the first request still uses it";
  proceed.open();
  first.join();
  EXPECT_EQ(firstUsed, 1);
  EXPECT_TRUE(firstGone.load());
  EXPECT_EQ(firstGoneOn, firstThread) << "released by its last request, as it finished";
  tracker->setService(nullptr);
  EXPECT_TRUE(secondGone.load());
}

}  // namespace
}  // namespace connector::testing
