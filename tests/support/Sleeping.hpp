// Forcing "thread B is blocked in a wait" without sleeping on a guess: the kernel
// reports a thread that waits on a futex (a mutex or a condition variable) as
// sleeping, state S in /proc/self/task/<tid>/stat.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace connector::testing {

// The kernel's id of the calling thread.
inline long currentThreadId() { return ::syscall(SYS_gettid); }

// Waits, for at most `bound`, until thread `tid` of this process sleeps in the
// kernel; returns whether it did (false at once when the thread has ended). A thread that is about to wait may also
// sleep briefly on the state's mutex, so a test that relies on this must still be correct (if weaker) when the wait
// starts a little later.
inline bool waitUntilSleeping(long tid, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat(path);
    if (!stat) {
      return false;
    }
    std::string line;
    std::getline(stat, line);
    // "tid (comm) S ...": the comm may hold spaces and parentheses; the state
    // follows the last ')'.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// The same for a thread that stores its currentThreadId() in `tid` when it
// begins (0 until then): waits for the id first, within the same bound.
inline bool waitUntilSleeping(const std::atomic<long>& tid,
                              std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (tid.load() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return waitUntilSleeping(
      tid.load(), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

}  // namespace connector::testing
