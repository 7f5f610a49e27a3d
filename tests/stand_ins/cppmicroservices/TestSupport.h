#ifndef CPPMICROSERVICES_STAND_IN_TEST_SUPPORT_H
#define CPPMICROSERVICES_STAND_IN_TEST_SUPPORT_H

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>

#include <gtest/gtest.h>

#include "Expect.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

namespace csi_test {

struct IFoo {
  virtual ~IFoo() = default;
  virtual int Value() const = 0;
};

struct IBar {
  virtual ~IBar() = default;
};

struct Foo : IFoo {
  explicit Foo(int v = 0) : value(v) {}
  int Value() const override { return value; }
  int value;
};

struct Bar : IBar {};

struct IBaz {
  virtual ~IBaz() = default;
};

struct Baz : IBaz {};

struct FooBar : IFoo, IBar {
  int Value() const override { return 42; }
};

// Counts down to zero; waiting threads are released at zero. The timed wait
// only turns a would-be deadlock into a test failure.
class Latch {
 public:
  explicit Latch(int count) : remaining(count) {}

  void CountDown() {
    std::lock_guard<std::mutex> lock(mutex);
    if (remaining > 0 && --remaining == 0) cv.notify_all();
  }

  bool WaitFor(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [this] { return remaining == 0; });
  }

 private:
  std::mutex mutex;  // guards remaining
  std::condition_variable cv;
  int remaining;
};

// A started framework and its context, stopped again after the test.
class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fw.Start();
    ctx = fw.GetBundleContext();
    ASSERT_TRUE(ctx);
  }

  void TearDown() override {
    fw.Stop();
    fw.WaitForStop(std::chrono::milliseconds(0));
  }

  cppmicroservices::Framework fw = cppmicroservices::FrameworkFactory().NewFramework();
  cppmicroservices::BundleContext ctx;
};

// EXPECT_EQ(errorOf<E>(f), message): f throws E (or a class derived from it)
// whose what() is message; otherwise the check shows what happened instead.
using connector::testing::errorOf;

}  // namespace csi_test

#endif  // CPPMICROSERVICES_STAND_IN_TEST_SUPPORT_H
