// The stop gate alone: whom closeAndWait waits for and whom it does not, what a
// closed gate turns away, and passes leaving in any order. Each pass is held by a
// thread of its own until the test lets it go; a closeAndWait that waits is seen
// blocked (its thread sleeps and has not returned) before the passes leave.
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <connector/us_common/StopGate.hpp>

#include "Expect.hpp"
#include "Latch.hpp"
#include "Sleeping.hpp"

namespace connector::testing {
namespace {

using us_common::StopGate;
using Strings = std::vector<std::string>;

// What the threads did, in the order they did it.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(std::move(entry));
  }
  Strings take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(entries, {});
  }

 private:
  std::mutex mutex;  // guards entries
  Strings entries;
};

// Whether a pass made now, on this thread, enters `gate`.
bool passes(StopGate& gate) {
  const StopGate::Pass pass(gate);
  return static_cast<bool>(pass);
}

// A thread that makes a pass of `gate`, runs `whileInside` with it held, and keeps
// it until leave(); it logs "<name> leaves" just before the pass goes.
class Holder {
 public:
  Holder(StopGate& gate, Log& log, std::string name, std::function<void(StopGate&)> whileInside = nullptr)
      : name(std::move(name)), worker([this, &gate, &log, whileInside = std::move(whileInside)] {
          {
            const StopGate::Pass pass(gate);
            entered = static_cast<bool>(pass);
            if (whileInside) {
              whileInside(gate);
            }
            inside.countDown();
            release.wait();
            log.add(this->name + " leaves");
          }
          finished.open();
        }) {
    if (!inside.wait()) {
      failAsHung("the thread of " + this->name + " got stuck before it was inside");
    }
  }
  ~Holder() {
    if (worker.joinable()) {
      leave();
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool enteredTheGate() const { return entered; }

  // Lets the pass go and returns once it has left.
  void leave() {
    release.countDown();
    joinOrFailAsHung(worker, finished, name + "'s pass did not leave");
  }

 private:
  const std::string name;
  std::atomic<bool> entered{false};
  Latch inside{1};
  Latch release{1};
  Gate finished;
  std::thread worker;  // last: it uses the members above
};

// A thread that calls closeAndWait, with a pass of its own held around the call
// when asked to (a stop made from within the handling of one), and logs
// "closeAndWait returns" when it has returned.
class Closer {
 public:
  Closer(StopGate& gate, Log& log, bool withOwnPass)
      : worker([this, &gate, &log, withOwnPass] {
          thread = currentThreadId();
          {
            std::unique_ptr<StopGate::Pass> own;
            if (withOwnPass) {
              own = std::make_unique<StopGate::Pass>(gate);
              ownEntered = static_cast<bool>(*own);
            }
            gate.closeAndWait();
            log.add("closeAndWait returns");
          }
          returned.open();
        }) {}
  ~Closer() {
    if (worker.joinable()) {
      join();
    }
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Whether it is blocked in closeAndWait: its thread sleeps, and it has not
  // returned. A closeAndWait that returned early has ended its thread, or is
  // about to.
  bool waiting() { return waitUntilSleeping(thread) && !returned.isOpen(); }

  bool ownPassEntered() const { return ownEntered; }

  void join() { joinOrFailAsHung(worker, returned, "closeAndWait did not return once the other passes had left"); }

 private:
  std::atomic<long> thread{0};
  std::atomic<bool> ownEntered{false};
  Gate returned;
  std::thread worker;  // last: it uses the members above
};

// --- Whom closeAndWait waits for -----------------------------------------------

struct WaitCase {
  const char* name;
  bool closerHoldsAPass;  // closeAndWait is called with a pass of its own thread inside
  bool anotherHoldsAPass;
};

void PrintTo(const WaitCase& test, std::ostream* out) { *out << test.name; }

class WhomCloseAndWaitWaitsFor : public ::testing::TestWithParam<WaitCase> {};

// closeAndWait waits exactly for the passes of other threads, and returns once
// they have left, its own thread's pass or not; the gate is closed afterwards.
TEST_P(WhomCloseAndWaitWaitsFor, OnlyThePassesOfOtherThreads) {
  const WaitCase& test = GetParam();
  StopGate gate;
  Log log;
  std::unique_ptr<Closer> closer;  // declared first, so that on a failure it goes after the holder
  std::unique_ptr<Holder> other;
  if (test.anotherHoldsAPass) {
    other = std::make_unique<Holder>(gate, log, "the other thread's pass");
    ASSERT_TRUE(other->enteredTheGate());
  }
  closer = std::make_unique<Closer>(gate, log, test.closerHoldsAPass);
  Strings expected;
  if (other) {
    EXPECT_TRUE(closer->waiting()) << "closeAndWait returned while another thread's pass was inside";
    other->leave();
    expected.push_back("the other thread's pass leaves");
  }
  closer->join();
  expected.push_back("closeAndWait returns");
  EXPECT_EQ(log.take(), expected);
  EXPECT_EQ(closer->ownPassEntered(), test.closerHoldsAPass) << "the gate was open when the closer made its pass";
  EXPECT_FALSE(passes(gate)) << "closeAndWait left the gate open";
}

INSTANTIATE_TEST_SUITE_P(StopGate, WhomCloseAndWaitWaitsFor,
                         ::testing::Values(WaitCase{"AnotherThreadsPass", false, true},
                                           WaitCase{"ItsOwnPassAndAnotherThreadsPass", true, true},
                                           WaitCase{"ItsOwnPassOnly", true, false}, WaitCase{"NoPass", false, false}),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

// --- Passes leaving in any order -----------------------------------------------

// The passes inside form a list, newest first; whichever of them leaves, from the
// head, the middle or the tail, closeAndWait goes on waiting for the rest.
class PassesLeavingInOrder : public ::testing::TestWithParam<std::array<int, 3>> {};

TEST_P(PassesLeavingInOrder, CloseAndWaitReturnsOnlyWhenTheLastHasLeft) {
  const std::array<int, 3> order = GetParam();
  StopGate gate;
  Log log;
  std::unique_ptr<Closer> closer;  // declared first, so that on a failure it goes after the holders
  std::vector<std::unique_ptr<Holder>> holders;
  for (int number = 0; number < 3; ++number) {  // entered one after the other: 0 is the oldest
    holders.push_back(std::make_unique<Holder>(gate, log, "pass " + std::to_string(number)));
    ASSERT_TRUE(holders.back()->enteredTheGate());
  }
  closer = std::make_unique<Closer>(gate, log, false);
  Strings expected;
  for (std::size_t step = 0; step < order.size(); ++step) {
    EXPECT_TRUE(closer->waiting()) << "closeAndWait returned with " << order.size() - step << " passes inside";
    holders[static_cast<std::size_t>(order[step])]->leave();
    expected.push_back("pass " + std::to_string(order[step]) + " leaves");
  }
  closer->join();
  expected.push_back("closeAndWait returns");
  EXPECT_EQ(log.take(), expected);
}

std::vector<std::array<int, 3>> everyOrder() {
  std::array<int, 3> order{0, 1, 2};
  std::vector<std::array<int, 3>> orders;
  do {
    orders.push_back(order);
  } while (std::next_permutation(order.begin(), order.end()));
  return orders;
}

INSTANTIATE_TEST_SUITE_P(StopGate, PassesLeavingInOrder, ::testing::ValuesIn(everyOrder()),
                         [](const ::testing::TestParamInfo<std::array<int, 3>>& info) {
                           std::string name = "Leaving";
                           for (const int number : info.param) {
                             name += "_" + std::to_string(number);
                           }
                           return name;
                         });

// --- Closing and opening ---------------------------------------------------------

// A closed gate turns every new pass away, on any thread, and a turned-away pass
// is not waited for; open lets passes in again, until the next close.
TEST(StopGate, AClosedGateTurnsPassesAwayUntilItIsOpened) {
  StopGate gate;
  Log log;
  EXPECT_TRUE(passes(gate)) << "a new gate is open";
  gate.closeAndWait();
  EXPECT_FALSE(passes(gate)) << "closed";
  {
    Holder refused(gate, log, "the refused pass");
    ASSERT_FALSE(refused.enteredTheGate()) << "closed, on another thread";
    Closer closer(gate, log, false);
    closer.join();  // does not wait for the refused pass, which is still held
    refused.leave();
  }
  EXPECT_EQ(log.take(), (Strings{"closeAndWait returns", "the refused pass leaves"}));
  gate.open();
  EXPECT_TRUE(passes(gate)) << "opened";
  gate.open();
  EXPECT_TRUE(passes(gate)) << "opened twice";
  gate.closeAndWait();
  EXPECT_FALSE(passes(gate)) << "closed again";
}

// A stop made from within the handling of one, then a restart on that thread
// (onRunEnded stopping the watcher, and the next run's start opening the gate):
// the handling's pass is still inside, and a stop on another thread waits for it.
TEST(StopGate, APassHeldAcrossCloseAndOpenIsWaitedForByTheNextClose) {
  StopGate gate;
  Log log;
  std::unique_ptr<Closer> closer;  // declared first, so that on a failure it goes after the holder
  std::atomic<bool> refusedAfterItsClose{false};
  Holder handling(gate, log, "the handling's pass", [&](StopGate& held) {
    held.closeAndWait();  // its own pass: it does not wait
    refusedAfterItsClose = !passes(held);
    held.open();
  });
  ASSERT_TRUE(handling.enteredTheGate());
  EXPECT_TRUE(refusedAfterItsClose) << "the close from within the handling left the gate open";
  EXPECT_TRUE(passes(gate)) << "opened by the restart";
  closer = std::make_unique<Closer>(gate, log, false);
  EXPECT_TRUE(closer->waiting()) << "the pass held across the close and the open was not waited for";
  handling.leave();
  closer->join();
  EXPECT_EQ(log.take(), (Strings{"the handling's pass leaves", "closeAndWait returns"}));
}

}  // namespace
}  // namespace connector::testing
