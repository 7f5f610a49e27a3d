// The floor of the waiting path, to set beside Library/Waiting/N.
//
//   Floor/Waiting/N   N requests of the waiting floor model (WaitingFloorModel.hpp)
//                     queue their exported promises, one serve fulfils them all,
//                     oldest first, then each future is got and dropped: the loop
//                     of Library/Waiting/N, per waiter, with the same counters
//                     (allocations, bytes, the kernel's share, page faults).
//
// N = 10^6 runs only when asked for by name, as Library/Waiting's (run.sh runs
// it, and N = 10 and 10 000 again, each in a process of its own).
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCounter.hpp"
#include "BenchSupport.hpp"
#include "KernelShare.hpp"
#include "WaitingFloorModel.hpp"

namespace connector::bench {
namespace {

void Floor_Waiting(benchmark::State& state) {
  const auto waiters = static_cast<std::size_t>(state.range(0));
  RequestResponseRegistryFactory& factory = *benchFactory();
  waiting_floor_model::Queue queue;
  std::vector<waiting_floor_model::RegistryFuture> futures;
  futures.reserve(waiters);
  const AllocationSnapshot before = threadAllocations();
  const KernelShare kernelBefore = threadKernelShare();
  for (auto _ : state) {
    for (std::size_t i = 0; i < waiters; ++i) {
      futures.push_back(queue.request());
    }
    queue.serve(factory);  // serves all, oldest first
    for (waiting_floor_model::RegistryFuture& future : futures) {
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
BENCHMARK(Floor_Waiting)->Name("Floor/Waiting")->RangeMultiplier(10)->Range(1, 10000)->Arg(1000000);

}  // namespace
}  // namespace connector::bench
