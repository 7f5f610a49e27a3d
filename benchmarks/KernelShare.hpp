// The calling thread's time in the kernel and its minor page faults (those that
// read nothing from disk: here, fresh zeroed pages mapped as the heap grows), for
// the waiting-path benchmarks' kernel_ns_per_item and faults_per_item.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCounter.hpp"
#include "BenchSupport.hpp"

namespace connector::bench {

struct KernelShare {
  double kernelNanoseconds = 0;
  double pageFaults = 0;
};

inline KernelShare threadKernelShare() {
  KernelShare share;
#if defined(RUSAGE_THREAD)
  struct rusage usage {};
  if (::getrusage(RUSAGE_THREAD, &usage) == 0) {
    share.kernelNanoseconds =
        static_cast<double>(usage.ru_stime.tv_sec) * 1e9 + static_cast<double>(usage.ru_stime.tv_usec) * 1e3;
    share.pageFaults = static_cast<double>(usage.ru_minflt);
  }
#endif
  return share;
}

// Reports what the calling thread spent in the kernel, and its page faults,
// between `before` and `after`, per item (`items` in all). Adding the counters
// allocates: report the allocations first.
inline void reportKernelShare(benchmark::State& state, const KernelShare& before, const KernelShare& after,
                              double items) {
  state.counters["kernel_ns_per_item"] = (after.kernelNanoseconds - before.kernelNanoseconds) / items;
  state.counters["faults_per_item"] = (after.pageFaults - before.pageFaults) / items;
}

// The loop of a waiting-path benchmark, per waiter: each iteration makes
// state.range(0) waiting requests (request() returns a future of the registry),
// serves them all with one serve(), then gets and drops each future; with the
// counters of allocations, bytes and the kernel's share per waiter.
template <class Request, class Serve>
void waitingLoop(benchmark::State& state, Request&& request, Serve&& serve) {
  const auto waiters = static_cast<std::size_t>(state.range(0));
  std::vector<decltype(request())> futures;
  futures.reserve(waiters);
  const AllocationSnapshot before = threadAllocations();
  const KernelShare kernelBefore = threadKernelShare();
  for (auto _ : state) {
    for (std::size_t i = 0; i < waiters; ++i) {
      futures.push_back(request());
    }
    serve();  // serves all, oldest first
    for (auto& future : futures) {
      RegistryPtr registry = future.get();
      benchmark::DoNotOptimize(registry.get());
    }
    futures.clear();
  }
  const KernelShare kernelAfter = threadKernelShare();
  reportAllocations(state, before, static_cast<double>(waiters));
  reportKernelShare(state, kernelBefore, kernelAfter,
                    static_cast<double>(state.iterations()) * static_cast<double>(waiters));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(waiters));
}

}  // namespace connector::bench
