// The waiting queue on its own: the order, thread and lock of its answers, that
// each waiter is answered once, what a ticket names, the storage a settle hands
// back, and the teardown's steps when a continuation ends the process (exit(),
// with the teardown on top of it) or its thread.
#include <pthread.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <connector/detail/Mutex.hpp>
#include <connector/us_common/WaitingRequests.hpp>

#include "Expect.hpp"
#include "Latch.hpp"
#include "RecordingWaiter.hpp"
#include "ThreadEnd.hpp"

namespace connector::testing {
namespace {

using Strings = std::vector<std::string>;
using Threads = std::vector<std::thread::id>;

struct Service {
  int n;
  int number() const { return n; }
};
using ServicePtr = std::shared_ptr<Service>;
using Waiter = RecordingWaiter<Service>;
using Queue = us_common::WaitingRequests<Service, Waiter>;

class WaitingRequestsTest : public ::testing::Test {
 protected:
  Queue::Ticket push(int id, std::function<void()> whenAnswered = nullptr) {
    connector::detail::MutexLock lock(owner);
    return queue.push(owner, Waiter(log, id, std::move(whenAnswered)));
  }
  Queue::Batch take() {
    connector::detail::MutexLock lock(owner);
    return queue.take(owner);
  }
  // The id of the waiter `ticket` names, or nothing.
  std::optional<int> find(Queue::Ticket ticket) {
    connector::detail::MutexLock lock(owner);
    const Waiter* const found = queue.find(owner, ticket);
    return found ? std::optional<int>(found->id()) : std::nullopt;
  }
  bool queued() {
    connector::detail::MutexLock lock(owner);
    return !queue.empty(owner);
  }
  void takeAndSettle(const ServicePtr& served) {
    Queue::Batch batch = take();
    queue.settle(owner, batch, served);
  }
  // Whether another thread can take the owner's mutex now.
  bool ownerFree() {
    bool unlocked = false;
    std::thread([&] {
      if (owner.try_lock()) {
        unlocked = true;
        owner.unlock();
      }
    }).join();
    return unlocked;
  }

  AnswerLog log;  // before the queue: waiters left in it write here as it goes
  connector::detail::Mutex owner;
  Queue queue;
};

ServicePtr service(int n) { return std::make_shared<Service>(Service{n}); }

// Answering a batch: each waiter once, oldest first, on the settling thread,
// with the served service or, for an empty one, failed. Its destruction after
// the answer adds nothing.
struct AnswerCase {
  const char* name;
  int served;  // 0: an empty service
  Strings answers;
};
// By its name: GoogleTest would print the bytes, padding included.
void PrintTo(const AnswerCase& answerCase, std::ostream* out) { *out << answerCase.name; }

class WaitingRequestsAnswer : public WaitingRequestsTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(WaitingRequestsAnswer, EachOnceOldestFirstOnTheSettlingThread) {
  for (int id = 0; id < 3; ++id) push(id);
  std::thread::id settling;
  runOnAnotherThread(
      [&] {
        settling = std::this_thread::get_id();
        takeAndSettle(GetParam().served ? service(GetParam().served) : nullptr);
      },
      "settle did not return");
  EXPECT_EQ(log.whats(), GetParam().answers);
  EXPECT_EQ(log.threads(), Threads(3, settling));
  EXPECT_FALSE(queued());
}

INSTANTIATE_TEST_SUITE_P(
    Service, WaitingRequestsAnswer,
    ::testing::Values(AnswerCase{"Served", 7, {"served 0 with 7", "served 1 with 7", "served 2 with 7"}},
                      AnswerCase{"Empty", 0, {"failed 0", "failed 1", "failed 2"}}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// A continuation runs without the owner's mutex held, and may queue a request:
// that one waits for the next take, it is not part of the batch being answered.
TEST_F(WaitingRequestsTest, SettleAnswersWithoutTheOwnersLockAndARequestQueuedMeanwhileWaits) {
  std::vector<bool> unlocked;
  push(0, [&] {
    unlocked.push_back(ownerFree());
    if (unlocked.back()) {
      push(2);  // a push under the owner's lock held by the settle would deadlock
    }
  });
  push(1, [&] { unlocked.push_back(ownerFree()); });
  takeAndSettle(service(5));
  EXPECT_EQ(unlocked, (std::vector<bool>{true, true})) << "a continuation ran with the owner's mutex held";
  EXPECT_EQ(log.whats(), (Strings{"served 0 with 5", "served 1 with 5"}));
  ASSERT_TRUE(queued());
  takeAndSettle(service(6));
  EXPECT_EQ(log.whats(), (Strings{"served 0 with 5", "served 1 with 5", "served 2 with 6"}));
}

// A ticket names its waiter until a take hands it over, also once the queue has
// grown; after the take it names nothing, even when later pushes fill its place.
TEST_F(WaitingRequestsTest, ATicketFindsItsWaiterUntilATakeAndNothingAfter) {
  const Queue::Ticket first = push(0);
  EXPECT_EQ(find(first), 0);
  for (int id = 1; id < 20; ++id) push(id);  // the queue's storage moves
  EXPECT_EQ(find(first), 0);
  Queue::Batch taken = take();
  EXPECT_EQ(find(first), std::nullopt);
  const Queue::Ticket later = push(100);
  push(101);
  EXPECT_EQ(find(first), std::nullopt) << "a ticket of an earlier take names a later waiter in its place";
  EXPECT_EQ(find(later), 100);
  queue.settle(owner, taken, service(1));
  takeAndSettle(service(1));
}

// A settled batch's storage goes back to the empty queue, so a steady flow
// reuses it; a burst's larger storage does not stay behind.
TEST_F(WaitingRequestsTest, ASettleGivesItsStorageBackUnlessItIsABurstsOne) {
  for (int id = 0; id < 8; ++id) push(id);
  takeAndSettle(service(1));
  push(8);
  Queue::Batch next = take();
  EXPECT_GE(next.capacity(), 8U) << "the settled batch's storage was not reused";
  queue.settle(owner, next, service(1));

  for (std::size_t id = 0; id <= Queue::keptCapacity; ++id) push(static_cast<int>(id));
  Queue::Batch burst = take();
  ASSERT_GT(burst.capacity(), Queue::keptCapacity);
  queue.settle(owner, burst, nullptr);
  push(-2);
  Queue::Batch after = take();
  EXPECT_LE(after.capacity(), Queue::keptCapacity) << "the burst's storage stayed with the queue";
  queue.settle(owner, after, nullptr);
}

// The teardown on top of a continuation that ended the process with exit():
// abandonResolutions, called from inside that continuation.
class WaitingRequestsTeardown : public WaitingRequestsTest {};

// The rest of the batch fails at once, oldest first; the settle, when it goes on,
// answers none of them again.
TEST_F(WaitingRequestsTeardown, AbandoningInsideAContinuationFailsTheRestOfItsBatchOnce) {
  Strings atReturn;
  push(0);
  push(1, [&] {
    queue.abandonResolutions(owner);
    atReturn = log.whats();
  });
  push(2);
  push(3);
  takeAndSettle(service(4));
  const Strings expected{"served 0 with 4", "served 1 with 4", "destroyed 2", "destroyed 3"};
  EXPECT_EQ(atReturn, expected) << "the rest was not failed at once";
  EXPECT_EQ(log.whats(), expected);
}

// A continuation that supplies a service again settles a second batch below the
// first on the same thread; exit() inside that one leaves both: the older batch's
// rest fails first.
TEST_F(WaitingRequestsTeardown, NestedBatchesFailOldestFirst) {
  push(0, [&] {
    push(3, [&] { queue.abandonResolutions(owner); });
    push(4);
    takeAndSettle(service(9));
  });
  push(1);
  push(2);
  takeAndSettle(service(8));
  EXPECT_EQ(log.whats(), (Strings{"served 0 with 8", "served 3 with 9", "destroyed 1", "destroyed 2", "destroyed 4"}));
}

// abandonResolutions leaves the batch another thread is answering to that
// thread, which answers all of it once its continuation returns.
TEST_F(WaitingRequestsTeardown, AbandoningLeavesAnotherThreadsBatchToIt) {
  Latch inside(1);
  Latch release(1);
  push(0, [&] {
    inside.countDown();
    EXPECT_TRUE(release.wait());
  });
  push(1);
  push(2);
  Queue::Batch others = take();
  std::thread::id other;
  std::thread settling([&] {
    other = std::this_thread::get_id();
    queue.settle(owner, others, service(1));
  });
  ASSERT_TRUE(inside.wait());
  push(3, [&] { queue.abandonResolutions(owner); });
  push(4);
  takeAndSettle(service(2));
  EXPECT_EQ(log.whats(), (Strings{"served 0 with 1", "served 3 with 2", "destroyed 4"}));
  release.countDown();
  settling.join();
  EXPECT_EQ(log.whats(),
            (Strings{"served 0 with 1", "served 3 with 2", "destroyed 4", "served 1 with 1", "served 2 with 1"}));
  const std::thread::id self = std::this_thread::get_id();
  EXPECT_EQ(log.threads(), (Threads{other, self, self, other, other}));
}

// abandonAll, on top of a continuation: the rest of the batch in flight, then
// the queued requests, oldest first.
TEST_F(WaitingRequestsTeardown, AbandonAllFailsTheBatchInFlightThenTheQueue) {
  push(0, [&] {
    push(3);
    push(4);
    queue.abandonAll(owner);
  });
  push(1);
  push(2);
  takeAndSettle(service(5));
  EXPECT_EQ(log.whats(), (Strings{"served 0 with 5", "destroyed 1", "destroyed 2", "destroyed 3", "destroyed 4"}));
  EXPECT_FALSE(queued());
}

// A thread that ends inside a continuation unwinds out of the settle: the rest
// of its batch fails, oldest first, on that thread, as the batch goes. It leaves
// nothing behind: a later settle on another thread answers its own batch, and
// the teardown fails only what is queued.
class WaitingRequestsThreadEnd : public WaitingRequestsTest, public ::testing::WithParamInterface<ThreadEnd> {};

TEST_P(WaitingRequestsThreadEnd, InsideAContinuationFailsTheRestAndLeavesNothingListed) {
  Gate inside;
  push(0);
  push(1, [&] {
    inside.open();
    endThisThread(GetParam());
  });
  push(2);
  push(3);
  std::thread::id ended;
  std::thread ending([&] {
    ended = std::this_thread::get_id();
    takeAndSettle(service(1));
    ADD_FAILURE() << "the thread went on past the continuation";
  });
  if (GetParam() == ThreadEnd::Cancel) {
    ASSERT_TRUE(inside.waitFor(kHangBound)) << "the continuation did not run";
    ::pthread_cancel(ending.native_handle());
  }
  ending.join();
  EXPECT_EQ(log.whats(), (Strings{"served 0 with 1", "served 1 with 1", "destroyed 2", "destroyed 3"}));
  EXPECT_EQ(log.threads(), Threads(4, ended));

  push(4);
  push(5);
  runOnAnotherThread([&] { takeAndSettle(service(2)); }, "a later settle did not return");
  push(6);
  push(7);
  queue.abandonAll(owner);
  EXPECT_EQ(log.whats(), (Strings{"served 0 with 1", "served 1 with 1", "destroyed 2", "destroyed 3", "served 4 with 2",
                                  "served 5 with 2", "destroyed 6", "destroyed 7"}));
}

INSTANTIATE_TEST_SUITE_P(Ends, WaitingRequestsThreadEnd, ::testing::Values(ThreadEnd::Exit, ThreadEnd::Cancel),
                         [](const ::testing::TestParamInfo<ThreadEnd>& info) {
                           return std::string(info.param == ThreadEnd::Exit ? "Exit" : "Cancel");
                         });

}  // namespace
}  // namespace connector::testing

namespace connector::testing {
namespace {

// A call that pushed waiter 1 and still runs (an arrival) while a supply takes
// the queue, behind waiter 0 and before waiter 2 pushed meanwhile: the supply
// answers 0 and 2 and hands 1 back; when the call is over it answers 1 itself,
// on its own thread, with the supply's answer, or, when the call threw, orphans
// it and nothing of it runs. A call that throws before any supply orphans its
// waiter in the queue, and a later supply's answer reaches it as an orphan.
TEST_F(WaitingRequestsTest, AnArrivalAnswersItsWaiterItselfOrDropsItWhenItsCallThrew) {
  struct Case {
    const char* what;
    bool supplyDuringTheCall;
    ServicePtr answer;  // empty: the supply fails its batch
    bool thrown;
    Strings whats;  // the log
  };
  const std::vector<Case> cases = {
      {"served during the call", true, service(5), false, {"served 0 with 5", "served 2 with 5", "served 1 with 5"}},
      {"failed during the call", true, nullptr, false, {"failed 0", "failed 2", "failed 1"}},
      {"served during a call that threw",
       true,
       service(5),
       true,
       {"served 0 with 5", "served 2 with 5", "orphaned 1", "destroyed 1 (orphaned)"}},
      {"a call that threw, served later",
       false,
       service(5),
       true,
       {"orphaned 1", "served 0 with 5", "served 1 (orphaned) with 5", "served 2 with 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerLog caseLog;
    Queue::Arrival arrival;
    std::thread::id supplying;
    {
      connector::detail::MutexLock lock(owner);
      queue.push(owner, Waiter(caseLog, 0));
      arrival.ticket = queue.push(owner, Waiter(caseLog, 1));
      queue.listArrival(owner, arrival);
      queue.push(owner, Waiter(caseLog, 2));
    }
    auto supply = [&] {
      Queue::Batch batch;
      {
        connector::detail::MutexLock lock(owner);
        batch = queue.take(owner);
      }
      queue.settle(owner, batch, c.answer);
    };
    if (c.supplyDuringTheCall) {
      std::thread([&] {
        supplying = std::this_thread::get_id();
        supply();
      }).join();
    }
    queue.arrived(owner, arrival, c.thrown);  // the call is over: what it answers, it answers here
    arrival.handedBack.reset();               // as the call's frame goes
    if (!c.supplyDuringTheCall) {
      supply();  // the orphan left queued is answered as the husk of nobody's request
    }
    EXPECT_EQ(caseLog.whats(), c.whats);
    if (c.supplyDuringTheCall && !c.thrown) {
      EXPECT_EQ(caseLog.threads(), (Threads{supplying, supplying, std::this_thread::get_id()}))
          << "the handed-back waiter is answered on the call's thread";
    }
  }
}

}  // namespace
}  // namespace connector::testing
