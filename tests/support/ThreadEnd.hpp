// Ending the calling thread inside the code under test, as pthread_exit or a
// cancellation does: glibc unwinds the thread with an exception that is no C++
// one, which every catch (...) on the way must let pass.
#pragma once

#include <pthread.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <chrono>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "Expect.hpp"

namespace connector::testing {

enum class ThreadEnd { Exit, Cancel };

inline void PrintTo(ThreadEnd end, std::ostream* out) {
  *out << (end == ThreadEnd::Exit ? "pthread_exit" : "pthread_cancel");
}

// Ends the calling thread: ThreadEnd::Exit with pthread_exit; ThreadEnd::Cancel
// by waiting at a cancellation point, for at most kHangBound, until another
// thread cancels it (a failure if none does).
inline void endThisThread(ThreadEnd end) {
  if (end == ThreadEnd::Exit) {
    ::pthread_exit(nullptr);
  }
  const auto giveUp = std::chrono::steady_clock::now() + kHangBound;
  while (std::chrono::steady_clock::now() < giveUp) {
#if defined(__SANITIZE_ADDRESS__)
    // As before a call that never returns (pthread_exit is declared so): the
    // unwinding from here is glibc's, which AddressSanitizer does not see.
    __asan_handle_no_return();
#endif
    // pthread_testcancel acts on the cancellation on this thread itself (a
    // cancellable sleep would act on it in the cancellation's signal handler,
    // which AddressSanitizer does not follow).
    ::pthread_testcancel();
    std::this_thread::yield();
  }
  ADD_FAILURE() << "the thread was not cancelled";
}

}  // namespace connector::testing
