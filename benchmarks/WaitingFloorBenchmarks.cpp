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
  RequestResponseRegistryFactory& factory = *benchFactory();
  // One queue for the process, as the library has one tracker: its storage,
  // kept between runs, stays where its first growth put it. (A queue made anew
  // for each run of the benchmark grows its storage among that run's first
  // requests, where it keeps the freed heap above it from going back to the
  // kernel: a layout the library's queue never has.)
  static waiting_floor_model::Queue queue;
  waitingLoop(
      state, [] { return queue.request(); }, [&] { queue.serve(factory); });
}
BENCHMARK(Floor_Waiting)->Name("Floor/Waiting")->RangeMultiplier(10)->Range(1, 10000)->Arg(1000000);

}  // namespace
}  // namespace connector::bench
