// Running code on a thread with a small stack: a recursion that grows with its
// input (a chain of continuations run one inside the other) overflows it after a
// few thousand steps, so a test shows the fault with a short chain, which stays
// quick under valgrind.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "Expect.hpp"

namespace connector::testing {

// The stack runOnASmallStack gives its thread: room for the library's bounded
// nesting in every build (sanitizers make frames several times larger), far less
// than a chain of thousands of links nested one in the other needs.
inline constexpr std::size_t kSmallStack = std::size_t{512} * 1024;

// Runs `action` on a thread of its own with a stack of `bytes`, and returns once
// it has finished; a fault that keeps it from finishing fails the test as hung
// with `what`.
template <class Action>
void runOnASmallStack(Action&& action, const std::string& what, std::size_t bytes = kSmallStack) {
  struct Run {
    Action& action;
    Gate finished;
    static void* start(void* self) {
      auto* const run = static_cast<Run*>(self);
      run->action();
      run->finished.open();
      return nullptr;
    }
  } run{action, {}};
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread{};
  const int started = ::pthread_create(&thread, &attributes, &Run::start, &run);
  ::pthread_attr_destroy(&attributes);
  ASSERT_EQ(started, 0) << "no thread for " << what;
  if (!run.finished.waitFor(kHangBound)) {
    failAsHung(what);
  }
  ::pthread_join(thread, nullptr);
}

}  // namespace connector::testing
