// The tracker's await with a waiter of its own kind: the first start's error
// reaches the requester, whose waiter, still queued, is orphaned first, so that
// nothing of its request runs when a service is supplied later.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cppmicroservices/Constants.h>
#include <cppmicroservices/ServiceFactory.h>

#include <gtest/gtest.h>

#include <connector/us_common/FactoryTracker.hpp>

#include "Expect.hpp"
#include "RecordingWaiter.hpp"
#include "RunningFramework.hpp"

namespace connector::testing {
namespace {

using Waiter = RecordingWaiter<Widget>;
using AwaitingTracker = us_common::FactoryTracker<Widget, us_common::NoWatcherProbe, Waiter>;
using Strings = std::vector<std::string>;

// No framework installed: the first start throws, and the waiter it leaves
// queued answers nothing any more; a later request waits as usual.
TEST(TrackerAwait, WithoutAFrameworkTheFirstAwaitThrowsAndItsWaiterIsOrphanedFirst) {
  AnswerLog log;
  const auto tracker = std::make_shared<AwaitingTracker>();
  EXPECT_EQ(runtimeErrorOf([&] { tracker->await(Waiter(log, 0)); }), "Invalid CppMicroServices framework");
  EXPECT_EQ(log.whats(), Strings{"orphaned 0"});
  EXPECT_NO_THROW(tracker->await(Waiter(log, 1))) << "a later start threw";
  tracker->setService(std::make_shared<NumberedWidget>(5));
  EXPECT_EQ(log.whats(), (Strings{"orphaned 0", "served 0 (orphaned) with 5", "served 1 with 5"}));
}

// Yields nothing on its first two GetService calls; the third opens `entered`
// and blocks until `release` opens, then yields widget 9.
class ThirdTimeStuckFactory final : public WidgetServiceFactory {
 public:
  cppmicroservices::InterfaceMapConstPtr GetService(const cppmicroservices::Bundle&,
                                                    const cppmicroservices::ServiceRegistrationBase&) override {
    if (++gets < 3) {
      return nullptr;
    }
    entered.open();
    EXPECT_TRUE(release.waitFor(kHangBound)) << "never released";
    return widgetNumbered(9);
  }
  std::atomic<int> gets{0};
  Gate entered;
  Gate release;
};

// Requests 0 and 1 wait; request 2's call retries the registered service and is
// stuck in its GetService when setService(7) takes the queue on this thread.
// While request 0's answer runs, request 2's call is let go and returns: the
// requests are still to be answered in request order, 1 before 2.
TEST(TrackerAwait, AnArrivalHandedBackByAnotherThreadIsAnsweredAfterTheOlderRequests) {
  RunningFramework framework;
  auto factory = std::make_shared<ThirdTimeStuckFactory>();
  auto registration = framework.context().RegisterService<Widget>(cppmicroservices::ToFactory(factory));
  AnswerLog log;
  const auto tracker = std::make_shared<AwaitingTracker>();
  Gate arrivalReturned;
  tracker->await(Waiter(log, 0, [&] {
    factory->release.open();
    EXPECT_TRUE(arrivalReturned.waitFor(kHangBound)) << "request 2's call did not return";
  }));
  tracker->await(Waiter(log, 1));
  ASSERT_EQ(factory->gets.load(), 2);
  std::thread arrival([&] {
    tracker->await(Waiter(log, 2));
    arrivalReturned.open();
  });
  ASSERT_TRUE(factory->entered.waitFor(kHangBound));
  tracker->setService(std::make_shared<NumberedWidget>(7));
  arrival.join();
  EXPECT_EQ(log.whats(), (Strings{"served 0 with 7", "served 1 with 7", "served 2 with 7"}));
}

}  // namespace
}  // namespace connector::testing
