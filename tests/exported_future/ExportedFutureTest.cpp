// What the exported future does beyond the shared design: it moves values in, and
// captures the exception being handled.
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <foundation/spf/Future.hpp>

#include "Expect.hpp"

namespace foundation::spf {
namespace {

using connector::testing::runtimeErrorOf;
using Value = std::shared_ptr<int>;

TEST(ExportedPromise, SetValueMovesTheValueIn) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  auto value = std::make_shared<int>(9);
  const int* address = value.get();
  promise.setValue(std::move(value));
  EXPECT_EQ(value, nullptr) << "the caller's pointer must be left empty";
  EXPECT_EQ(future.get().get(), address);
}

TEST(ExportedPromise, SetExceptionStoresTheExceptionBeingHandled) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  try {
    throw std::invalid_argument("bad request");
  } catch (...) {
    promise.setException();
  }
  try {
    future.get();
    FAIL() << "get returned";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "bad request");
  }
}

TEST(ExportedPromise, SetExceptionWithNothingBeingHandledStoresBadException) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  promise.setException();
  EXPECT_THROW(future.get(), std::bad_exception);
}

TEST(ExportedPromise, MovedFromPromiseRefusesSetException) {
  Promise<Value> promise;
  Promise<Value> moved(std::move(promise));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from promise is under test
  EXPECT_EQ(runtimeErrorOf([&] {
              try {
                throw std::logic_error("x");
              } catch (...) {
                promise.setException();
              }
            }),
            "Promise state isn't valid!");
}

TEST(ExportedPromise, SecondResolutionIsRefusedWhicheverKind) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  promise.setValue(std::make_shared<int>(1));
  EXPECT_EQ(runtimeErrorOf([&] {
              try {
                throw std::logic_error("late");
              } catch (...) {
                promise.setException();
              }
            }),
            "Promise already resolved.");
  EXPECT_EQ(*future.get(), 1);
}

// A future moved into a variable that already holds one releases the old state,
// and a promise moved onto another abandons the one it replaces.
TEST(ExportedHandles, MoveAssignmentReleasesWhatItReplaces) {
  Promise<Value> first;
  Promise<Value> second;
  auto firstFuture = first.getFuture();
  auto secondFuture = second.getFuture();
  first = std::move(second);
  EXPECT_EQ(runtimeErrorOf([&] { firstFuture.get(); }), "Promise destroyed before it provided a value.");
  first.setValue(std::make_shared<int>(2));
  firstFuture = std::move(secondFuture);
  EXPECT_EQ(*firstFuture.get(), 2);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from future is under test
  EXPECT_EQ(runtimeErrorOf([&] { secondFuture.get(); }), "Future state isn't valid!");
}

// The consumer's timed waits: they report whether the state is resolved and leave
// the value and the continuation slot to get() and then().
TEST(ExportedFutureWaits, PendingStateTimesOutWithoutThrowing) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  EXPECT_FALSE(future.isReady());
  EXPECT_FALSE(future.waitFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(future.waitUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(future.waitUntil(std::chrono::system_clock::now() + std::chrono::milliseconds(1)));
}

TEST(ExportedFutureWaits, WaiterWakesWhenAnotherThreadResolves) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  bool resolvedInTime = false;
  std::thread waiter([&] { resolvedInTime = future.waitFor(std::chrono::hours(1)); });
  promise.setValue(std::make_shared<int>(5));
  waiter.join();
  EXPECT_TRUE(resolvedInTime);
  EXPECT_TRUE(future.isReady());
  EXPECT_EQ(*future.get(), 5) << "a wait must leave the value to get()";
}

TEST(ExportedFutureWaits, WaitsLeaveThenAvailable) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  EXPECT_FALSE(future.waitFor(std::chrono::microseconds(10)));
  int seen = 0;
  future.then([&](Future<Value>& resolved) { seen = *resolved.get(); });
  promise.setValue(std::make_shared<int>(6));
  EXPECT_EQ(seen, 6);
}

TEST(ExportedFutureWaits, FailedAndCancelledStatesAreReady) {
  auto failing = std::make_unique<Promise<Value>>();
  auto failed = failing->getFuture();
  failing.reset();
  EXPECT_TRUE(failed.isReady());
  EXPECT_TRUE(failed.waitFor(std::chrono::seconds(0)));

  auto state = std::make_shared<detail::SharedFutureState<Value>>();
  auto cancelled = state->getFuture();
  state->cancel();
  EXPECT_TRUE(cancelled.waitUntil(std::chrono::steady_clock::now()));
  EXPECT_EQ(runtimeErrorOf([&] { cancelled.get(); }), "Future has been cancelled.");
}

TEST(ExportedFutureWaits, InvalidFutureRefusesToWait) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  future.then([](Future<Value>&) {});
  EXPECT_EQ(runtimeErrorOf([&] { future.isReady(); }), "Future state isn't valid!");
  EXPECT_EQ(runtimeErrorOf([&] { future.waitFor(std::chrono::seconds(1)); }), "Future state isn't valid!");
}

}  // namespace
}  // namespace foundation::spf
