// The tracker's await when a supply takes the waiter while the first start is
// under way and the start then fails (its scan runs out of memory, through the
// tests' replacement of operator new, ReplacedOperatorNew.hpp): the supply hands
// the waiter back to the starting call, which drops it unanswered as the start's
// error reaches the caller, so nothing of a request whose caller got an error
// runs. Under valgrind, whose memcheck puts its own operator new in place of this
// one, the test skips.
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <connector/us_common/FactoryTracker.hpp>

#include "Expect.hpp"
#include "FailNextAllocation.hpp"
#include "RecordingWaiter.hpp"
#include "RunningFramework.hpp"

namespace connector::testing {
namespace {

// The tracker's watcher calls this on the start's thread once its listener is
// registered, before its scan.
struct StartProbe {
  static inline std::function<void()> whenListenerRegistered;
  static void listenerRegistered() {
    if (whenListenerRegistered) whenListenerRegistered();
  }
  static void deactivated() {}
  static void runEnding() {}
  static void serviceEventPassed() {}
};

using Waiter = RecordingWaiter<Widget>;
using AwaitingTracker = us_common::FactoryTracker<Widget, StartProbe, Waiter>;
using Strings = std::vector<std::string>;

class TrackerAwaitAllocation : public WidgetServicesTest {
 protected:
  ~TrackerAwaitAllocation() override { StartProbe::whenListenerRegistered = nullptr; }
};

// Another thread installs a service while the first start is between its
// listener and its scan, taking the waiter from the queue and serving it; the
// scan then runs out of memory, which fails the start.
TEST_F(TrackerAwaitAllocation, ASupplyThatTookTheWaiterDuringAFailingFirstStartLeavesItUnanswered) {
  if (!allocationsCanFailHere()) {
    GTEST_SKIP() << "another operator new runs (valgrind)";
  }
  auto registration = publish(1);
  AnswerLog log;
  const auto tracker = std::make_shared<AwaitingTracker>();
  StartProbe::whenListenerRegistered = [&] {
    StartProbe::whenListenerRegistered = nullptr;
    runOnAnotherThread([&] { tracker->setService(std::make_shared<NumberedWidget>(5)); },
                       "a supply during the first start did not return");
    failNextAllocation();
  };
  bool threwNoMemory = false;
  try {
    tracker->await(Waiter(log, 0));
  } catch (const std::bad_alloc&) {
    threwNoMemory = true;
  }
  failNoAllocation();
  EXPECT_TRUE(threwNoMemory) << "the failing start's error did not reach the requester";
  const Strings dropped{"orphaned 0", "destroyed 0 (orphaned)"};
  EXPECT_EQ(log.whats(), dropped) << "a request whose caller got an error was answered";
  tracker->setService(std::make_shared<NumberedWidget>(6));
  EXPECT_EQ(log.whats(), dropped) << "the dropped waiter was answered later";

  // The start did fail: watching is off, so the next request that has to wait
  // starts again, and that start's scan serves it with the registered service.
  tracker->setService(nullptr);
  tracker->await(Waiter(log, 1));
  EXPECT_EQ(log.whats(), (Strings{"orphaned 0", "destroyed 0 (orphaned)", "served 1 with 1"}));
}

}  // namespace
}  // namespace connector::testing
