// Heap allocation counting for the benchmarks.
//
// AllocationCounter.cpp replaces the global operator new/delete of the whole
// process (the executable's definitions win over libstdc++'s for every module,
// the library under test included). Each thread counts into its own block of
// std::atomic counters: only the owning thread writes its block (a relaxed load
// and store, no locked read-modify-write on a shared cache line, so counting does
// not serialise the multi-threaded benchmarks), and any thread may read it.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

namespace connector::bench {

struct AllocationSnapshot {
  std::uint64_t allocations = 0;
  std::uint64_t bytes = 0;
};

// What the calling thread has allocated so far.
AllocationSnapshot threadAllocations() noexcept;

// Reports, beside the times, the heap allocations and bytes the calling thread
// made since `before`, per item (itemsPerIteration items in every iteration).
// Multi-threaded runs sum the threads' counts and divide by the iterations of all
// threads, so the figures stay per item.
void reportAllocations(benchmark::State& state, const AllocationSnapshot& before, double itemsPerIteration = 1.0);

}  // namespace connector::bench
