// Requests left waiting when a process returns from main, and the report of how
// the library's teardown ended them.
//
// A program calls leaveRequestsWaiting() last, with no factory current, then
// returns. At exit the library's teardown fails the waiting requests, on the
// exiting thread, and each continuation writes one line to standard output.
// RunAndExpect.cmake (connector_add_exit_test) checks those lines: every request
// ended exactly once, oldest first, with the broken promise, while the library's
// logger still existed, and only after main had returned.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/log/DiagnosticLogger.hpp>

#include "Outcome.hpp"

namespace connector::testing {

// Writes one line to standard output with write(2): usable at exit, when the
// process's C++ objects (std::cout among them) may already be gone.
inline void sayAtExit(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The continuation of one request left waiting. It holds nothing but its number,
// so the library's teardown may run and destroy it after main's objects are gone.
struct ExitReport {
  int number;
  void operator()(foundation::spf::Future<std::shared_ptr<request_response::RequestResponseRegistry>>& resolved) const {
    const std::string outcome = servedOrError(resolved);
    const std::vector<std::string> journal = foundation::log::loggerJournal();
    const bool loggerAlive = !journal.empty() && journal.back() == "constructed connector::request_response";
    sayAtExit("request " + std::to_string(number) + " at exit: " + outcome +
              (loggerAlive ? " (logger alive)" : " (logger gone)"));
  }
};

// Makes threads × perThread requests from `threads` threads that take turns, so
// that request k (1-based) is the k-th in the library's queue whichever thread
// made it, then writes "main returns with <n> requests waiting". Call it last in
// main, with no factory current.
inline void leaveRequestsWaiting(int threads, int perThread) {
  const int total = threads * perThread;
  std::mutex mutex;  // guards turn; the library is called with it released
  std::condition_variable turnTaken;
  int turn = 1;  // the number of the request to make next
  std::vector<std::thread> askers;
  askers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    askers.emplace_back([&, t] {
      for (int number = t + 1; number <= total; number += threads) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          turnTaken.wait(lock, [&] { return turn == number; });
        }
        // Nobody else moves until the turn passes: this request is queued number-th.
        request_response::getRequestResponseRegistry().then(ExitReport{number});
        {
          std::lock_guard<std::mutex> lock(mutex);
          ++turn;
        }
        turnTaken.notify_all();
      }
    });
  }
  for (std::thread& asker : askers) asker.join();
  sayAtExit("main returns with " + std::to_string(total) + " requests waiting");
}

}  // namespace connector::testing
