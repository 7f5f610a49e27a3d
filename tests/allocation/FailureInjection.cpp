// The replacements of operator new and delete that inject allocation failures;
// see FailureInjection.hpp.
#include "FailureInjection.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace connector::testing::injection {

Counters* counters = nullptr;
long failAt = 0;
bool failFromThereOn = false;
std::atomic<bool> armed{false};
thread_local int paused = 0;
std::atomic<void (*)()> probe{nullptr};

namespace {

bool injectFailure() noexcept {
  if (!armed.load(std::memory_order_relaxed) || paused > 0 || counters == nullptr) {
    return false;
  }
  const long call = counters->calls.fetch_add(1) + 1;
  const bool fail = failFromThereOn ? call >= failAt : call == failAt;
  if (fail) {
    counters->failures.fetch_add(1);
  }
  return fail;
}

void* allocate(std::size_t size) {
  if (paused == 0 && armed.load(std::memory_order_relaxed)) {
    if (void (*const run)() = probe.load()) {
      run();
    }
  }
  if (injectFailure()) {
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (injectFailure()) {
    throw std::bad_alloc();
  }
  const auto align = static_cast<std::size_t>(alignment);
  if (void* block = std::aligned_alloc(align, (size + align - 1) / align * align)) {
    return block;
  }
  throw std::bad_alloc();
}

}  // namespace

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

using connector::testing::injection::allocate;
using connector::testing::injection::allocateAligned;

// The replacements; every module of the process allocates through them.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
