// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace connector::testing {

// Runs `action` and returns the what() of the E it throws (E or a class derived
// from it), or a note saying what happened instead, so that
// EXPECT_EQ(errorOf<E>(action), message) shows the difference.
template <class E>
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("<another exception type: ") + error.what() + ">";
  } catch (...) {
    return "<not a std::exception>";
  }
  return "<nothing thrown>";
}

// errorOf<std::runtime_error>: every failure the library reports itself.
inline std::string runtimeErrorOf(const std::function<void()>& action) { return errorOf<std::runtime_error>(action); }

// A one-shot gate: threads wait until it is opened. Unlike a sleep, it orders
// events: whatever happened before open() is visible after wait() returns.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      opened = true;
    }
    condition.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return opened; });
  }
  // As wait(), for at most `bound`; returns whether the gate opened. For tests
  // whose fault would otherwise show only as a hang.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return condition.wait_for(lock, bound, [this] { return opened; });
  }
  bool isOpen() {
    std::lock_guard<std::mutex> lock(mutex);
    return opened;
  }

 private:
  std::mutex mutex;  // guards opened
  std::condition_variable condition;
  bool opened = false;
};

}  // namespace connector::testing
