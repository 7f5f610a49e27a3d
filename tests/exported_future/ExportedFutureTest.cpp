// What the exported future does beyond the shared design: it moves values in, and
// captures the exception being handled.
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <foundation/spf/Future.hpp>
#include <gtest/gtest.h>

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
  EXPECT_EQ(runtimeErrorOf([&] { secondFuture.get(); }), "Future state isn't valid!");
}

}  // namespace
}  // namespace foundation::spf
