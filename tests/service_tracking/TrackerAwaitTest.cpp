// The tracker's await with a waiter of its own kind: the first start's error
// reaches the requester, whose waiter, still queued, is orphaned first, so that
// nothing of its request runs when a service is supplied later.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <connector/us_common/MicroServiceFactoryWrapper.hpp>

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

}  // namespace
}  // namespace connector::testing
