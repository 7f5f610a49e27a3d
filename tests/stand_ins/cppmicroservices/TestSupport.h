#ifndef CPPMICROSERVICES_STAND_IN_TEST_SUPPORT_H
#define CPPMICROSERVICES_STAND_IN_TEST_SUPPORT_H

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>

#include <gtest/gtest.h>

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

// Runs f and checks that it throws exactly E (or a subclass) with what() == message.
template <class E, class F>
void ExpectThrowWithMessage(F&& f, std::string const& message) {
  try {
    f();
    ADD_FAILURE() << "expected an exception with message \"" << message << "\"";
  } catch (E const& e) {
    EXPECT_EQ(e.what(), message);
  } catch (std::exception const& e) {
    ADD_FAILURE() << "unexpected exception type, what(): " << e.what();
  }
}

}  // namespace csi_test

#endif  // CPPMICROSERVICES_STAND_IN_TEST_SUPPORT_H
