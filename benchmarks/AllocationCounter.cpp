/*
 * Replaces the global operator new and delete with versions that count. Each new form goes through
 * allocate or allocateAligned, which bump the calling thread's counters and then take memory from
 * malloc or aligned_alloc. The delete forms only free, so the counters show what was requested,
 * not what is still live. A caller takes threadAllocations before its loop and hands it to
 * reportAllocations afterwards on the same thread, because the difference has no meaning across
 * threads.
 */
#include "AllocationCounter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace connector::bench {
namespace {

struct ThreadCounts {
  std::atomic<std::uint64_t> allocations{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Constant-initialised: no TLS guard on the allocation path.
thread_local ThreadCounts counts;

// Counts the size as requested: new of 0 bytes adds one allocation and 0 bytes, and alignment
// padding is left out. Callers bump once before their retry loop, so a request that ends in
// bad_alloc is counted too.
inline void bump(std::size_t size) noexcept {
  counts.allocations.store(counts.allocations.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  counts.bytes.store(counts.bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  bump(size);
  // malloc(0) may return null, which the loop would take for exhaustion, while operator new must
  // return a non-null pointer.
  if (size == 0) {
    size = 1;
  }
  for (;;) {
    if (void* p = std::malloc(size)) {
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) {
      throw std::bad_alloc();
    }
    // The handler may free memory, install another handler or throw; if it returns, the allocation
    // is tried again.
    handler();
  }
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  bump(size);
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds up to a multiple of the alignment, as aligned_alloc requires: 100 bytes at 64 become
  // 163 / 64 * 64 = 128, and 0 bytes become 64.
  const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
  for (;;) {
    if (void* p = std::aligned_alloc(align, rounded)) {
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) {
      throw std::bad_alloc();
    }
    handler();
  }
}

}  // namespace

AllocationSnapshot threadAllocations() noexcept {
  return {counts.allocations.load(std::memory_order_relaxed), counts.bytes.load(std::memory_order_relaxed)};
}

void reportAllocations(benchmark::State& state, const AllocationSnapshot& before, double itemsPerIteration) {
  // Read before state.counters is touched, since inserting counters can itself allocate.
  const AllocationSnapshot after = threadAllocations();
  const double items = itemsPerIteration > 0 ? itemsPerIteration : 1.0;
  // kAvgIterations divides by the iterations as well: 30000 allocations over 1000 iterations of 10
  // items give 3 per item.
  state.counters["allocs_per_item"] = benchmark::Counter(
      static_cast<double>(after.allocations - before.allocations) / items, benchmark::Counter::kAvgIterations);
  state.counters["bytes_per_item"] =
      benchmark::Counter(static_cast<double>(after.bytes - before.bytes) / items, benchmark::Counter::kAvgIterations);
}

}  // namespace connector::bench

// The replacements. Sized and aligned forms all end in the same counters.
void* operator new(std::size_t size) { return connector::bench::allocate(size); }
void* operator new[](std::size_t size) { return connector::bench::allocate(size); }
// Keeps the handler loop and the counting; whatever is thrown, by the handler too, becomes a null
// return.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return connector::bench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return connector::bench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return connector::bench::allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return connector::bench::allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return connector::bench::allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return connector::bench::allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// free accepts blocks from both malloc and aligned_alloc, as well as null, so all the delete forms
// can ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
