// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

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

// How long a test waits for another thread before it calls the wait a hang.
// Generous: the awaited event takes microseconds, even under valgrind.
inline constexpr std::chrono::seconds kHangBound{30};

// Ends the test program at once, with `what` as the failure: for a thread that
// would otherwise hold the test until the ctest time-out (a deadlock, a waiter
// never woken). The stuck thread cannot be joined, so the program cannot go on.
[[noreturn]] inline void failAsHung(const std::string& what) {
  ADD_FAILURE() << what << " (no progress within " << kHangBound.count() << " s)";
  std::fflush(nullptr);
  std::_Exit(1);
}

// Joins `thread` once `finished` has opened, or fails as hung with `what`.
inline void joinOrFailAsHung(std::thread& thread, Gate& finished, const std::string& what) {
  if (!finished.waitFor(kHangBound)) {
    failAsHung(what);
  }
  thread.join();
}

// Runs `action` on a thread of its own and returns once it has finished; a fault
// that keeps it from finishing fails the test as hung with `what`.
template <class Action>
void runOnAnotherThread(Action&& action, const std::string& what) {
  Gate finished;
  std::thread worker([&] {
    action();
    finished.open();
  });
  joinOrFailAsHung(worker, finished, what);
}

}  // namespace connector::testing
