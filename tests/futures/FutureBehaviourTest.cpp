// Behaviour shared by the library-internal futures and the exported ones: every
// case runs over both flavours.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Expect.hpp"
#include "FutureFlavours.hpp"
#include "Outcome.hpp"

namespace connector::testing {
namespace {

// Checks the contract of a promise, its future and the state they share: misuse errors, hand-over
// by move, abandonment, cancellation and value ownership. A typical case takes the future, settles
// the promise, then calls get() and compares the value or the exact error text. Because get()
// blocks while the state is pending, single-threaded cases settle the state first or expect a
// refusal that comes before any wait. Cases that need a second handle or a cancellation work on
// the state directly, and only the race for one state uses threads.
constexpr const char* kFutureInvalid = "Future state isn't valid!";
constexpr const char* kPromiseInvalid = "Promise state isn't valid!";
// Given by a state whose value was already taken, while the handle is still attached to it; a
// handle without a state gives kFutureInvalid instead. The get and then texts differ in word
// order, so one constant cannot serve both.
constexpr const char* kGetRefused = "Future already returned it's value or has an associated continuation.";
constexpr const char* kThenRefused = "Future already has returned it's value or has an associated continuation.";

// The value type is a shared_ptr so that a weak_ptr can show whether a state still owns what was
// stored in it.
template <class Flavour>
class FutureBehaviour : public ::testing::Test {
 protected:
  using Value = std::shared_ptr<int>;
  using Promise = typename Flavour::template Promise<Value>;
  using Future = typename Flavour::template Future<Value>;
  using State = typename Flavour::template State<Value>;

  static Value value(int v) { return std::make_shared<int>(v); }
  // Goes through the flavour because the internal promise is handed an lvalue and the exported one
  // an rvalue.
  static void resolve(Promise& promise, int v) { Flavour::setValue(promise, value(v)); }
};

TYPED_TEST_SUITE(FutureBehaviour, Flavours, ByIndex);

TYPED_TEST(FutureBehaviour, ResolvedValueIsWhatGetReturns) {
  typename TestFixture::Promise promise;
  auto future = promise.getFuture();
  TestFixture::resolve(promise, 7);
  EXPECT_EQ(*future.get(), 7);
}

TYPED_TEST(FutureBehaviour, ErrorTextsOfMisuse) {
  using Promise = typename TestFixture::Promise;
  using Future = typename TestFixture::Future;
  struct Case {
    const char* what;
    std::function<void()> misuse;
    const char* message;
  };
  // Each row builds its own promise, so rows cannot affect one another. Only the last statement of
  // a row should throw: an earlier runtime error would be compared with the message in its place.
  const std::vector<Case> cases = {
      {"second getFuture",
       [] {
         Promise p;
         auto f = p.getFuture();
         p.getFuture();
       },
       "Promise already returned a future."},
      {"setValue on a resolved state",
       [] {
         Promise p;
         TestFixture::resolve(p, 1);
         TestFixture::resolve(p, 2);
       },
       "Promise already resolved."},
      {"getFuture on a moved-from promise",
       [] {
         Promise p;
         Promise q(std::move(p));
         p.getFuture();  // NOLINT(bugprone-use-after-move): the moved-from promise is under test
       },
       kPromiseInvalid},
      {"setValue on a moved-from promise",
       [] {
         Promise p;
         Promise q(std::move(p));
         TestFixture::resolve(p, 1);  // NOLINT(bugprone-use-after-move): as above
       },
       kPromiseInvalid},
      {"get on a moved-from future",
       [] {
         Promise p;
         auto f = p.getFuture();
         // The promise is still pending here, so a get() that reached the state would block; the
         // error has to come from the emptied handle.
         Future g(std::move(f));
         f.get();  // NOLINT(bugprone-use-after-move): the moved-from future is under test
       },
       kFutureInvalid},
      {"then on a moved-from future",
       [] {
         Promise p;
         auto f = p.getFuture();
         Future g(std::move(f));
         f.then([](Future&) {});  // NOLINT(bugprone-use-after-move): as above
       },
       kFutureInvalid},
      {"get after then",
       [] {
         Promise p;
         auto f = p.getFuture();
         // then() uses up the handle even though the state is pending, so the get() below reports
         // an invalid future and does not wait.
         f.then([](Future&) {});
         f.get();
       },
       kFutureInvalid},
      {"then after then",
       [] {
         Promise p;
         auto f = p.getFuture();
         f.then([](Future&) {});
         f.then([](Future&) {});
       },
       kFutureInvalid},
      {"second get",
       [] {
         Promise p;
         auto f = p.getFuture();
         TestFixture::resolve(p, 1);
         // Takes the value but leaves the handle attached. The second get() therefore reaches the
         // state and is refused there, with kGetRefused and not kFutureInvalid.
         f.get();
         f.get();
       },
       kGetRefused},
      {"then after get",
       [] {
         Promise p;
         auto f = p.getFuture();
         TestFixture::resolve(p, 1);
         f.get();
         f.then([](Future&) {});
       },
       kThenRefused},
      {"a future that has no state", [] { Future(std::shared_ptr<typename TestFixture::State>()).get(); },
       kFutureInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runtimeErrorOf(c.misuse), c.message);
  }
}

TYPED_TEST(FutureBehaviour, FirstOutcomeStaysWhenASecondIsRefused) {
  typename TestFixture::Promise promise;
  auto future = promise.getFuture();
  TestFixture::resolve(promise, 1);
  EXPECT_EQ(runtimeErrorOf([&] { TestFixture::resolve(promise, 2); }), "Promise already resolved.");
  EXPECT_EQ(*future.get(), 1);
}

TYPED_TEST(FutureBehaviour, ThenThatFailedStillInvalidatesTheHandle) {
  typename TestFixture::Promise promise;
  auto future = promise.getFuture();
  TestFixture::resolve(promise, 1);
  future.get();
  // The state refuses this call because its value is gone, yet the handle is released all the
  // same. Had it stayed attached, the next get() would report kGetRefused.
  EXPECT_EQ(runtimeErrorOf([&] { future.then([](typename TestFixture::Future&) {}); }), kThenRefused);
  EXPECT_EQ(runtimeErrorOf([&] { future.get(); }), kFutureInvalid);
}

TYPED_TEST(FutureBehaviour, MovedFromPromiseLeavesTheStateToItsNewOwner) {
  using Promise = typename TestFixture::Promise;
  // Held by pointer so that the moved-from promise can be destroyed at a chosen moment, while the
  // state is still pending.
  auto original = std::make_unique<Promise>();
  auto future = original->getFuture();
  Promise moved(std::move(*original));
  original.reset();  // must not abandon the state
  TestFixture::resolve(moved, 5);
  EXPECT_EQ(*future.get(), 5);
}

// A promise moved onto another abandons the state it replaces, at once (a
// continuation of that state runs inside the assignment), and takes over the
// other one's; one that had resolved its state leaves it as it was. A moved-from
// promise assigned again refuses nothing of its new state.
TYPED_TEST(FutureBehaviour, MoveAssignedPromiseAbandonsTheStateItReplaces) {
  using Promise = typename TestFixture::Promise;
  struct Case {
    const char* what;
    bool replacedWasResolved;
  };
  for (const Case c : {Case{"pending", false}, Case{"resolved", true}}) {
    SCOPED_TRACE(c.what);
    Promise target;
    Promise source;
    auto replaced = target.getFuture();
    auto taken = source.getFuture();
    if (c.replacedWasResolved) {
      TestFixture::resolve(target, 1);
    }
    std::string seenInAssignment = "<not run>";
    // For the resolved case this runs inside then() and records "1" before the assignment. For the
    // pending case it waits until the assignment abandons the state, and get() throws. The error
    // is caught here because it would otherwise end up in `continued`, leaving the string
    // unchanged.
    auto continued = replaced.then([&](typename TestFixture::Future& resolved) {
      try {
        seenInAssignment = std::to_string(*resolved.get());
      } catch (const std::runtime_error& error) {
        seenInAssignment = error.what();
      }
    });
    if (!c.replacedWasResolved) {
      EXPECT_EQ(seenInAssignment, "<not run>");
    }
    target = std::move(source);
    // For the resolved case this also shows that the assignment did not replace the earlier
    // outcome.
    EXPECT_EQ(seenInAssignment, c.replacedWasResolved ? "1" : kBroken);
    TestFixture::resolve(target, 2);
    EXPECT_EQ(*taken.get(), 2) << "the assigned promise does not resolve the state it took over";
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from promise is under test
    source = Promise();
    // `source` already handed out a future before it was moved from; that must not count against
    // the state it holds now.
    auto fresh = source.getFuture();
    TestFixture::resolve(source, 3);
    EXPECT_EQ(*fresh.get(), 3);
  }
}

TYPED_TEST(FutureBehaviour, BrokenPromiseFailsTheFuture) {
  auto promise = std::make_unique<typename TestFixture::Promise>();
  auto future = promise->getFuture();
  promise.reset();
  EXPECT_EQ(runtimeErrorOf([&] { future.get(); }), kBroken);
}

TYPED_TEST(FutureBehaviour, ResolvedPromiseDestructionChangesNothing) {
  auto promise = std::make_unique<typename TestFixture::Promise>();
  auto future = promise->getFuture();
  TestFixture::resolve(*promise, 3);
  promise.reset();
  EXPECT_EQ(*future.get(), 3);
}

TYPED_TEST(FutureBehaviour, StoredErrorIsRethrownWithItsType) {
  typename TestFixture::Promise promise;
  auto future = promise.getFuture();
  // out_of_range is a logic_error, so an implementation that turned stored errors into
  // runtime_error would fail here.
  TypeParam::setError(promise, std::make_exception_ptr(std::out_of_range("no such thing")));
  EXPECT_EQ(errorOf<std::out_of_range>([&] { future.get(); }), "no such thing");
}

// Two consumers race for one state through two handles. Exactly one is refused
// at once, and that refusal proves the other is blocked in its wait: get marks
// the value as taken under the mutex and releases the mutex only by waiting.
// Only then is the state abandoned, as a dying promise abandons it.
TYPED_TEST(FutureBehaviour, AbandonWakesABlockedGetOnAnotherThread) {
  using Future = typename TestFixture::Future;
  using State = typename TestFixture::State;
  auto state = std::make_shared<State>();
  // A promise hands out one future only, so the second handle is built straight from a copy of the
  // state's pointer.
  Future handles[2] = {state->getFuture(), Future(std::shared_ptr<State>(state))};
  std::string outcomes[2];
  Gate refused;
  Gate finished[2];
  std::vector<std::thread> consumers;
  consumers.reserve(2);
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop changes it. Everything else is captured by
    // reference, so both threads must be joined before these locals go.
    consumers.emplace_back([&, i] {
      outcomes[i] = runtimeErrorOf([&] { handles[i].get(); });
      if (outcomes[i] == kGetRefused) {
        refused.open();
      }
      finished[i].open();
    });
  }
  // The wait is bounded, so a missing refusal is reported and does not hang the test.
  if (!refused.waitFor(kHangBound)) {
    failAsHung("neither get was refused");
  }
  state->abandon();
  for (int i = 0; i < 2; ++i) {
    joinOrFailAsHung(consumers[static_cast<std::size_t>(i)], finished[i], "abandon did not wake the blocked get");
  }
  // Either thread may win, so the outcomes are sorted before comparison, and the expected list
  // must itself be in sorted order. Reading them is free of a race because both threads have been
  // joined.
  Strings seen(outcomes, outcomes + 2);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Strings{kGetRefused, kBroken}));
}

TYPED_TEST(FutureBehaviour, GetLeavesNoReferenceToTheValue) {
  typename TestFixture::Promise promise;
  auto future = promise.getFuture();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  TypeParam::setValue(promise, std::move(value));
  auto taken = future.get();
  // Drops the consumer's reference while promise and future are both alive, so a copy left in the
  // state would keep the value from expiring.
  taken.reset();
  EXPECT_TRUE(watch.expired()) << "the state still holds the value after get";
}

TYPED_TEST(FutureBehaviour, DroppedFuturesDoNotStopThePromise) {
  typename TestFixture::Promise promise;
  auto value = std::make_shared<int>(4);
  std::weak_ptr<int> watch = value;
  promise.getFuture();  // dropped at once
  EXPECT_NO_THROW(TypeParam::setValue(promise, std::move(value)));
  // The future is gone, so the promise alone keeps the state, and the value in it, alive.
  EXPECT_FALSE(watch.expired()) << "the value must stay in the state while the promise holds it";
}

TYPED_TEST(FutureBehaviour, CancelledStateRefusesNothingAndStoresNothing) {
  using State = typename TestFixture::State;
  auto state = std::make_shared<State>();
  auto future = state->getFuture();
  state->cancel();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  // std::move only permits a move. The cancelled state must return without taking the pointer,
  // which the check for non-null below relies on; a by-value parameter would empty it.
  EXPECT_NO_THROW(state->setValue(std::move(value)));
  EXPECT_NO_THROW(state->setException(std::make_exception_ptr(std::logic_error("late"))));
  EXPECT_NO_THROW(state->abandon());
  EXPECT_NE(value, nullptr) << "a refused value must be left with its owner";
  // Releases the test's own reference, so anything still keeping the value alive would be the
  // state.
  value.reset();
  EXPECT_TRUE(watch.expired()) << "a cancelled state must not keep a value";
  // The cancellation stays the outcome: neither the late value, the "late" error nor the
  // abandonment replaced it, and get() throws without waiting.
  EXPECT_EQ(runtimeErrorOf([&] { future.get(); }), "Future has been cancelled.");
}

}  // namespace
}  // namespace connector::testing
