// Running out of memory on purpose: FailureInjection.cpp is the hook of the
// process's replaced operator new and delete (ReplacedOperatorNew.hpp, through
// which every module allocates, the library under test included). While
// `armed`, the calls of every thread that is not `paused` are counted in
// `counters` (in memory shared with the children of a fork), and the k-th one
// (failAt), or every one from the k-th on (failFromThereOn), throws
// std::bad_alloc. Under valgrind, memcheck puts its own operator new in their
// place: injectionReachesOperatorNew() tells.
#pragma once

#include <atomic>

namespace connector::testing::injection {

// What the parent and its children share: the counts of the armed calls.
struct Counters {
  std::atomic<long> calls{0};
  std::atomic<long> failures{0};
};
extern Counters* counters;  // in a shared mapping, made by injectionReachesOperatorNew()

// Set before arming (before a fork, so that each child has them).
extern long failAt;
extern bool failFromThereOn;
extern std::atomic<bool> armed;
extern thread_local int paused;  // > 0: this thread's allocations are neither counted nor failed

// Called at each armed allocation of an unpaused thread, before the failure is
// decided, when set.
extern std::atomic<void (*)()> probe;

// Whether this process allocates through the replacements (and makes `counters`
// the first time). Leaves the injection disarmed.
bool injectionReachesOperatorNew();

// Pauses the injection on this thread for its lifetime.
struct Paused {
  Paused() { ++paused; }
  ~Paused() { --paused; }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
};

}  // namespace connector::testing::injection
