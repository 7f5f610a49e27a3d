// The calling thread's time in the kernel and its minor page faults (those that
// read nothing from disk: here, fresh zeroed pages mapped as the heap grows), for
// the waiting-path benchmarks' kernel_ns_per_item and faults_per_item.
#pragma once

#include <sys/resource.h>

#include <benchmark/benchmark.h>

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

}  // namespace connector::bench
