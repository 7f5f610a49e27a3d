// The waiting queue when there is no memory to queue a request: push throws
// std::bad_alloc with the queue as it was and the waiter untouched, still the
// caller's to answer. The allocation fails through the tests' replacement of
// operator new (ReplacedOperatorNew.hpp); under valgrind, whose memcheck puts
// its own operator new in place of this one, the test skips.
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <connector/detail/Mutex.hpp>
#include <connector/us_common/WaitingRequests.hpp>

#include "FailNextAllocation.hpp"
#include "RecordingWaiter.hpp"

namespace connector::testing {
namespace {

struct Service {
  int n;
  int number() const { return n; }
};
using Waiter = RecordingWaiter<Service>;
using Queue = us_common::WaitingRequests<Service, Waiter>;
using Strings = std::vector<std::string>;

TEST(WaitingRequestsAllocation, APushWithoutMemoryLeavesTheQueueAndTheWaiterAsTheyWere) {
  if (!allocationsCanFailHere()) {
    GTEST_SKIP() << "another operator new runs (valgrind)";
  }
  AnswerLog log;
  connector::detail::Mutex owner;
  Queue queue;
  Waiter refused(log, 9);
  {
    connector::detail::MutexLock lock(owner);
    failNextAllocation();  // the queue has no storage yet: the push needs some
    bool threw = false;
    try {
      queue.push(owner, std::move(refused));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    failNoAllocation();
    EXPECT_TRUE(threw);
    EXPECT_TRUE(queue.empty(owner));
    queue.push(owner, Waiter(log, 0));
  }
  EXPECT_EQ(log.whats(), Strings{}) << "the refused waiter was answered or destroyed";
  // NOLINTNEXTLINE(bugprone-use-after-move): the push that threw must not have moved it; the point of the test
  EXPECT_EQ(refused.id(), 9) << "the refused waiter was moved from";
  Queue::Batch batch;
  {
    connector::detail::MutexLock lock(owner);
    batch = queue.take(owner);
  }
  queue.settle(owner, batch, std::make_shared<Service>(Service{3}));
  refused.serve(std::make_shared<Service>(Service{4}));
  EXPECT_EQ(log.whats(), (Strings{"served 0 with 3", "served 9 with 4"}));
}

}  // namespace
}  // namespace connector::testing
