// A one-shot count-down latch for tests that force an interleaving.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace connector::testing {

// Counts down to zero; waiting threads are released at zero. The time limit
// only turns a would-be deadlock into a failure.
class Latch {
 public:
  explicit Latch(int count) : remaining(count) {}
  void countDown() {
    std::lock_guard<std::mutex> lock(mutex);
    if (remaining > 0 && --remaining == 0) done.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(30), [this] { return remaining == 0; });
  }

 private:
  std::mutex mutex;  // guards remaining
  std::condition_variable done;
  int remaining;
};

}  // namespace connector::testing
