// The injection of allocation failures, through the hook of the process's
// replaced operator new (ReplacedOperatorNew.hpp); see FailureInjection.hpp.
#include "FailureInjection.hpp"

#include <sys/mman.h>

#include <new>

#include "ReplacedOperatorNew.hpp"

namespace connector::testing::injection {

Counters* counters = nullptr;
long failAt = 0;
bool failFromThereOn = false;
std::atomic<bool> armed{false};
thread_local int paused = 0;
std::atomic<void (*)()> probe{nullptr};

bool injectionReachesOperatorNew() {
  if (counters == nullptr) {
    void* page = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
      return false;
    }
    counters = new (page) Counters();
  }
  counters->calls = 0;
  counters->failures = 0;
  failAt = 1;
  failFromThereOn = false;
  armed = true;
  bool failed = false;
  try {
    ::operator delete(::operator new(16));
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  armed = false;
  return failed;
}

}  // namespace connector::testing::injection

namespace connector::testing::replaced_new {

// The probe runs at every form of allocation (the tracker's spare holder is an
// aligned one), before the failure is decided.
bool failsAllocation(Form /*form*/, std::size_t /*size*/) {
  namespace injection = connector::testing::injection;
  if (!injection::armed.load(std::memory_order_relaxed) || injection::paused > 0) {
    return false;
  }
  if (void (*const run)() = injection::probe.load()) {
    run();
  }
  injection::Counters* const counters = injection::counters;
  if (counters == nullptr) {
    return false;
  }
  const long call = counters->calls.fetch_add(1) + 1;
  const bool fail = injection::failFromThereOn ? call >= injection::failAt : call == injection::failAt;
  if (fail) {
    counters->failures.fetch_add(1);
  }
  return fail;
}

}  // namespace connector::testing::replaced_new
