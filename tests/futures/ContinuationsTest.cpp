// Continuations, over both future flavours: where and when they run, what they may
// do, and what becomes of them when their state is never resolved.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Expect.hpp"
#include "FutureFlavours.hpp"
#include "SmallStack.hpp"
#include "ThreadEnd.hpp"

namespace connector::testing {
namespace {

template <class Flavour>
class Continuations : public ::testing::Test {
 protected:
  using Value = std::shared_ptr<int>;
  using Promise = typename Flavour::template Promise<Value>;
  using Future = typename Flavour::template Future<Value>;
  using State = typename Flavour::template State<Value>;
  template <class T>
  using PromiseOf = typename Flavour::template Promise<T>;

  static void resolve(Promise& promise, int v) { Flavour::setValue(promise, std::make_shared<int>(v)); }

  // Continues `future` with `links` more links, each of which records that it ran
  // (on which thread, whether `resolverDone` was set yet) and passes on the value
  // plus one, or the error it got. Returns the last link's future.
  struct Chain {
    std::thread::id resolver;
    std::atomic<bool> resolverDone{false};
    int ran = 0;
    int ranElsewhere = 0;
    int ranAfterTheResolverReturned = 0;

    typename Flavour::template Future<int> build(Future& future, int links) {
      auto last = future.then([this](Future& resolved) {
        note();
        return *resolved.get();
      });
      for (int link = 1; link < links; ++link) {
        last = last.then([this](typename Flavour::template Future<int>& resolved) {
          note();
          return resolved.get() + 1;
        });
      }
      return last;
    }
    void note() {
      ++ran;
      ranElsewhere += std::this_thread::get_id() != resolver ? 1 : 0;
      ranAfterTheResolverReturned += resolverDone.load() ? 1 : 0;
    }
  };
};

TYPED_TEST_SUITE(Continuations, Flavours, ByIndex);

// The continuation takes the value with get() on the future it is given: were the
// state's mutex still held, this would deadlock.
TYPED_TEST(Continuations, RunInsideTheResolvingCallOnTheResolvingThread) {
  typename TestFixture::Promise promise;
  auto future = promise.getFuture();
  std::atomic<bool> resolveReturned{false};
  std::thread::id ranOn;
  int seen = 0;
  bool ranInsideResolve = false;
  future.then([&](typename TestFixture::Future& resolved) {
    ranOn = std::this_thread::get_id();
    ranInsideResolve = !resolveReturned.load();
    seen = *resolved.get();
  });
  EXPECT_EQ(seen, 0) << "ran before the state was resolved";

  std::thread::id resolverId;
  runOnAnotherThread(
      [&] {
        resolverId = std::this_thread::get_id();
        TestFixture::resolve(promise, 42);
        resolveReturned = true;
      },
      "the resolution did not return");
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(ranOn, resolverId);
  EXPECT_TRUE(ranInsideResolve);
}

TYPED_TEST(Continuations, RunAtOnceWhenAttachedToAResolvedState) {
  typename TestFixture::Promise promise;
  auto future = promise.getFuture();
  TestFixture::resolve(promise, 3);
  int seen = 0;
  std::thread::id ranOn;
  future.then([&](typename TestFixture::Future& resolved) {
    ranOn = std::this_thread::get_id();
    seen = *resolved.get();
  });
  EXPECT_EQ(seen, 3) << "then() returned before the continuation ran";
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TYPED_TEST(Continuations, RunWhenThePromiseDiesUnresolved) {
  auto promise = std::make_unique<typename TestFixture::Promise>();
  auto future = promise->getFuture();
  std::string seen;
  future.then([&](typename TestFixture::Future& resolved) { seen = runtimeErrorOf([&] { resolved.get(); }); });
  promise.reset();
  EXPECT_EQ(seen, "Promise destroyed before it provided a value.");
}

// A consumer that keeps its pending future in a member and lets go of it in the
// continuation. Attached to a resolved state (the registry resolves at once when
// a factory is known), the continuation runs inside then() and drops the last
// reference to the state: then() must not touch the state afterwards. Only
// valgrind sees the fault (the freed condition variable is notified).
TYPED_TEST(Continuations, MayReleaseTheLastHandleWhileThenRunsThem) {
  using Future = typename TestFixture::Future;
  auto promise = std::make_unique<typename TestFixture::Promise>();
  auto held = std::make_unique<Future>(promise->getFuture());
  TestFixture::resolve(*promise, 7);
  promise.reset();
  int seen = 0;
  held->then([&](Future& resolved) {
    seen = *resolved.get();
    held.reset();
  });
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(held, nullptr);
}

// A continuation that resolves another promise, whose own continuation runs
// nested inside it: no lock of either state is held across the chain.
// A running continuation continues the future it is given: the second
// continuation runs at once, inside the first, while the first still exists (the
// internal state keeps a continuation inside itself; the second must find room
// of its own).
TYPED_TEST(Continuations, MayContinueTheFutureTheyAreGiven) {
  typename TestFixture::Promise promise;
  auto future = promise.getFuture();
  int inner = 0;
  bool innerRanInsideOuter = false;
  bool outerRunning = false;
  future.then([&](typename TestFixture::Future& resolved) {
    outerRunning = true;
    resolved.then([&](typename TestFixture::Future& again) {
      innerRanInsideOuter = outerRunning;
      inner = *again.get();
    });
    outerRunning = false;
  });
  TestFixture::resolve(promise, 7);
  EXPECT_EQ(inner, 7);
  EXPECT_TRUE(innerRanInsideOuter);
}

TYPED_TEST(Continuations, MayResolveAnotherPromise) {
  typename TestFixture::Promise first;
  typename TestFixture::Promise second;
  auto firstFuture = first.getFuture();
  auto secondFuture = second.getFuture();
  int seen = 0;
  secondFuture.then([&](typename TestFixture::Future& resolved) { seen = *resolved.get(); });
  firstFuture.then([&](typename TestFixture::Future& resolved) {
    TypeParam::setValue(second, std::make_shared<int>(*resolved.get() + 1));
  });
  TestFixture::resolve(first, 1);
  EXPECT_EQ(seen, 2);
}

TYPED_TEST(Continuations, ThrowingCallableFailsOnlyItsOwnResult) {
  typename TestFixture::Promise promise;
  auto future = promise.getFuture();
  auto result = future.then([](typename TestFixture::Future&) { throw std::logic_error("in continuation"); });
  EXPECT_NO_THROW(TestFixture::resolve(promise, 1));
  EXPECT_EQ(errorOf<std::logic_error>([&] { result.get(); }), "in continuation");
}

TYPED_TEST(Continuations, ResultFutureMayBeDroppedAtOnce) {
  typename TestFixture::Promise promise;
  auto future = promise.getFuture();
  bool ran = false;
  future.then([&](typename TestFixture::Future&) { ran = true; });  // result dropped
  TestFixture::resolve(promise, 1);
  EXPECT_TRUE(ran);
}

TYPED_TEST(Continuations, ResultCarriesWhatTheCallableReturns) {
  typename TestFixture::Promise promise;
  auto future = promise.getFuture();
  auto doubled = future.then([](typename TestFixture::Future& resolved) { return *resolved.get() * 2; });
  TestFixture::resolve(promise, 21);
  EXPECT_EQ(doubled.get(), 42);
}

// A state that is never resolved (cancelled, then dropped) deletes its
// continuation without running it; the callable and what it owns go with it.
TYPED_TEST(Continuations, DeletedUnrunWhenTheirStateDies) {
  auto state = std::make_shared<typename TestFixture::State>();
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  bool ran = false;
  {
    auto future = state->getFuture();
    future.then([owned = std::move(owned), &ran](typename TestFixture::Future&) { ran = true; });
  }
  state->cancel();
  EXPECT_FALSE(watch.expired()) << "the continuation went before its state";
  state.reset();
  EXPECT_TRUE(watch.expired()) << "the continuation outlived its state";
  EXPECT_FALSE(ran);
}

// Destroying the callable of a continuation that never ran destroys what it
// owns; when that is a promise, its future fails (as the registry's own
// continuations rely on).
TYPED_TEST(Continuations, CallableOwningAPromiseFailsItWhenDeletedUnrun) {
  using Inner = typename TestFixture::template PromiseOf<int>;
  auto state = std::make_shared<typename TestFixture::State>();
  Inner inner;
  auto innerFuture = inner.getFuture();
  {
    auto future = state->getFuture();
    future.then([inner = std::move(inner)](typename TestFixture::Future&) {});
  }
  state->cancel();
  state.reset();
  EXPECT_EQ(runtimeErrorOf([&] { innerFuture.get(); }), "Promise destroyed before it provided a value.");
}

}  // namespace
}  // namespace connector::testing

namespace connector::testing {
namespace {

// A chain of then() links far longer than the stack would hold if each link ran
// inside the previous one's resolution (resolve, run, resolve, ...), resolved and
// failed: every link runs once, in order, on the resolving thread, before the
// resolving call returns. (Without the bound on nesting, this overflows the
// resolver's small stack.)
TYPED_TEST(Continuations, ChainsOfAnyLengthRunOnTheResolvingThreadWithinItsStack) {
  constexpr int kLinks = 20000;
  struct Case {
    const char* what;
    bool resolve;
  };
  for (const Case c : {Case{"resolved", true}, Case{"failed", false}}) {
    SCOPED_TRACE(c.what);
    auto promise = std::make_unique<typename TestFixture::Promise>();
    auto future = promise->getFuture();
    typename TestFixture::Chain chain;
    auto last = chain.build(future, kLinks);
    runOnASmallStack(
        [&] {
          chain.resolver = std::this_thread::get_id();
          if (c.resolve) {
            TestFixture::resolve(*promise, 1);
          } else {
            promise.reset();
          }
          chain.resolverDone = true;
        },
        "the chain's resolution did not return");
    EXPECT_EQ(chain.ran, kLinks);
    EXPECT_EQ(chain.ranElsewhere, 0);
    EXPECT_EQ(chain.ranAfterTheResolverReturned, 0);
    if (c.resolve) {
      EXPECT_EQ(last.get(), kLinks) << "a link was skipped or ran twice";
    } else {
      EXPECT_EQ(runtimeErrorOf([&] { last.get(); }), "Promise destroyed before it provided a value.");
    }
  }
}

// Deep inside a chain, a continuation resolves two promises, each continued by a
// chain of its own that nesting puts off in part: every link of both runs once,
// each chain in its order, all before the outermost resolution returns.
TYPED_TEST(Continuations, RunsPutOffAllRunBeforeTheOutermostResolutionReturns) {
  static_assert(connector::detail::kNestingBound < 200 && foundation::spf::detail::kNestingBound < 200);
  using Future = typename TestFixture::Future;
  typename TestFixture::Promise start;
  typename TestFixture::Promise left;
  typename TestFixture::Promise right;
  auto startFuture = start.getFuture();
  auto leftFuture = left.getFuture();
  auto rightFuture = right.getFuture();
  std::vector<std::string> order;
  typename TestFixture::Chain deep;
  auto deepEnd = deep.build(startFuture, 200);
  auto fanOut = deepEnd.then([&](typename TypeParam::template Future<int>& resolved) {
    const int value = resolved.get();
    TypeParam::setValue(left, std::make_shared<int>(value));
    TypeParam::setValue(right, std::make_shared<int>(value));
    order.push_back("fan-out returned");
  });
  typename TypeParam::template Future<int> leftEnd = leftFuture.then([&](Future& resolved) {
    order.push_back("left 1");
    return *resolved.get();
  });
  for (int link = 2; link <= 200; ++link) {
    leftEnd = leftEnd.then([&order, link](typename TypeParam::template Future<int>& resolved) {
      order.push_back("left " + std::to_string(link));
      return resolved.get();
    });
  }
  typename TypeParam::template Future<int> rightEnd = rightFuture.then([&](Future& resolved) {
    order.push_back("right 1");
    return *resolved.get();
  });
  for (int link = 2; link <= 200; ++link) {
    rightEnd = rightEnd.then([&order, link](typename TypeParam::template Future<int>& resolved) {
      order.push_back("right " + std::to_string(link));
      return resolved.get();
    });
  }
  TestFixture::resolve(start, 1);
  order.push_back("resolution returned");
  ASSERT_EQ(order.size(), 402U);
  EXPECT_EQ(order.back(), "resolution returned");
  std::vector<std::string> leftRuns;
  std::vector<std::string> rightRuns;
  std::vector<std::string> others;
  for (const std::string& entry : order) {
    (entry.rfind("left ", 0) == 0 ? leftRuns : entry.rfind("right ", 0) == 0 ? rightRuns : others).push_back(entry);
  }
  EXPECT_EQ(others, (std::vector<std::string>{"fan-out returned", "resolution returned"}));
  std::vector<std::string> expectedLeft;
  std::vector<std::string> expectedRight;
  for (int link = 1; link <= 200; ++link) {
    expectedLeft.push_back("left " + std::to_string(link));
    expectedRight.push_back("right " + std::to_string(link));
  }
  EXPECT_EQ(leftRuns, expectedLeft);
  EXPECT_EQ(rightRuns, expectedRight);
  EXPECT_EQ(leftEnd.get(), 200);
  EXPECT_EQ(rightEnd.get(), 200);
}

}  // namespace
}  // namespace connector::testing

namespace connector::testing {
namespace {

// A thread that ends inside a continuation, by pthread_exit or by a cancellation
// at a cancellation point: the unwinding passes (swallowed, it would abort the
// process), and the continuation's result fails with the broken promise.
TYPED_TEST(Continuations, AThreadThatEndsInsideOneFailsItsResult) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "pthread_exit");
    typename TestFixture::Promise promise;
    auto future = promise.getFuture();
    Gate inside;
    auto result = future.then([&](typename TestFixture::Future&) {
      inside.open();
      endThisThread(cancel ? ThreadEnd::Cancel : ThreadEnd::Exit);
    });
    std::thread resolver([&] {
      TestFixture::resolve(promise, 1);
      ADD_FAILURE() << "the resolving call returned";
    });
    if (cancel) {
      ASSERT_TRUE(inside.waitFor(kHangBound)) << "the continuation did not run";
      ::pthread_cancel(resolver.native_handle());
    }
    resolver.join();
    EXPECT_EQ(runtimeErrorOf([&] { result.get(); }), "Promise destroyed before it provided a value.");
  }
}

}  // namespace
}  // namespace connector::testing
