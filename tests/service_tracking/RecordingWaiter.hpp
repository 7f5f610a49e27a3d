// A waiter (see connector/us_common/WaitingRequests.hpp) that writes what
// happens to it into a log shared by all the waiters of a test: served (with the
// number of which service), failed, orphaned, or destroyed unanswered, each with
// the thread it happened on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace connector::testing {

class AnswerLog {
 public:
  void record(std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back({std::move(what), std::this_thread::get_id()});
  }
  std::vector<std::string> whats() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> result;
    for (const Entry& entry : entries) result.push_back(entry.what);
    return result;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::thread::id> result;
    for (const Entry& entry : entries) result.push_back(entry.thread);
    return result;
  }

 private:
  struct Entry {
    std::string what;
    std::thread::id thread;
  };
  mutable std::mutex mutex;  // guards entries
  std::vector<Entry> entries;
};

// Waiter `id` of a service type with number(). Every serve and fail is written
// down, a repeated one too, and then runs `whenAnswered`, the test's stand-in
// for the request's continuations. A moved-from waiter answers nothing, as the
// queue's contract has it.
template <class T>
class RecordingWaiter {
 public:
  RecordingWaiter(AnswerLog& log, int id, std::function<void()> whenAnswered = nullptr)
      : log(&log), waiter(id), whenAnswered(std::move(whenAnswered)) {}
  RecordingWaiter(RecordingWaiter&& other) noexcept
      : log(other.log),
        waiter(std::exchange(other.waiter, kMovedFrom)),
        answered(other.answered),
        orphaned(other.orphaned),
        whenAnswered(std::move(other.whenAnswered)) {}
  RecordingWaiter& operator=(RecordingWaiter&&) = delete;
  RecordingWaiter(const RecordingWaiter&) = delete;
  RecordingWaiter& operator=(const RecordingWaiter&) = delete;
  ~RecordingWaiter() {
    if (waiter != kMovedFrom && !answered) {
      log->record("destroyed " + name());
    }
  }

  void serve(const std::shared_ptr<T>& service) {
    if (waiter == kMovedFrom) {
      return;
    }
    answer("served " + name() + " with " + (service ? std::to_string(service->number()) : "nothing"));
  }
  void fail() {
    if (waiter != kMovedFrom) {
      answer("failed " + name());
    }
  }
  void orphan() noexcept {
    log->record("orphaned " + name());
    orphaned = true;
  }

  int id() const { return waiter; }

  static constexpr int kMovedFrom = -1;

 private:
  std::string name() const { return std::to_string(waiter) + (orphaned ? " (orphaned)" : ""); }
  void answer(const std::string& what) {
    answered = true;
    log->record(what);
    if (whenAnswered) {
      whenAnswered();
    }
  }

  AnswerLog* log;
  int waiter;
  bool answered = false;
  bool orphaned = false;
  std::function<void()> whenAnswered;
};

}  // namespace connector::testing
