// The real library, through its three exported functions.
//
//   Library/Ready            a factory is installed: getRequestResponseRegistry(), then get()
//   Library/Ready/RequestOnly  the same without get(): the future is dropped resolved
//   Library/ReadyThreads     Library/Ready from 1, 2, 4, 8 threads at once (throughput)
//   Library/Waiting/N        N requests wait (framework installed, no factory), then one
//                            setRequestResponseRegistryFactory serves them all; per waiter,
//                            with the share of the thread's time spent in the kernel and
//                            its page faults (kernel_ns_per_item, faults_per_item): at
//                            N = 10^6 the heap a batch gives back is faulted in again
//   Library/Discovery/N      N requests wait, then a factory service is registered in the
//                            framework (which serves them) and unregistered; per waiter
//   Library/GetFactory       getRequestResponseRegistryFactory()
//   Library/SetService/requesters:K
//                            setRequestResponseRegistryFactory, alternating between two
//                            factories, while K other threads make ready requests
//                            without pause (its CPU time is the goal's figure)
//   Library/Burst/<Ready|Waiting>1000/<before|after>
//                            1000 requests (Ready: each with get(); Waiting: 1000 wait,
//                            one set serves them, each is got), before a burst of 10^6
//                            waiting requests and after it was served and dropped; the
//                            after row reports the heap and resident memory the burst
//                            left (after malloc_trim(0)). run.sh runs each kind in a
//                            process of its own, before then after, not interleaved.
//
// The library's state is process-wide: every benchmark puts the factory into the
// state it needs before its loop. main() installs the framework. Library/Waiting
// at N = 10^6 and the bursts run only when asked for by name (run.sh runs them,
// and N = 10 and 10 000 again, each in a process of its own, so that no earlier
// benchmark's heap decides them).
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/ServiceRegistration.h>
#include <foundation/cppmicroservices/Framework.hpp>

#include <connector/request_response/RequestResponseRegistry.hpp>

#include "AllocationCounter.hpp"
#include "BenchSupport.hpp"
#include "KernelShare.hpp"

namespace connector::bench {
namespace {

using request_response::getRequestResponseRegistry;
using request_response::detail::getRequestResponseRegistryFactory;
using request_response::detail::setRequestResponseRegistryFactory;
using RegistryFuture = foundation::spf::Future<RegistryPtr>;

void Library_Ready(benchmark::State& state) {
  if (state.thread_index() == 0) {
    setRequestResponseRegistryFactory(benchFactory());
  }
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    RegistryFuture future = getRequestResponseRegistry();
    RegistryPtr registry = future.get();
    benchmark::DoNotOptimize(registry.get());
  }
  reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Library_Ready)->Name("Library/Ready");

void Library_ReadyRequestOnly(benchmark::State& state) {
  setRequestResponseRegistryFactory(benchFactory());
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    RegistryFuture future = getRequestResponseRegistry();
    benchmark::DoNotOptimize(&future);
  }
  reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Library_ReadyRequestOnly)->Name("Library/Ready/RequestOnly");

// Same body as Library/Ready; a separate name so that the table can tell them apart.
BENCHMARK(Library_Ready)->Name("Library/ReadyThreads")->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void Library_Waiting(benchmark::State& state) {
  const FactoryPtr& factory = benchFactory();
  setRequestResponseRegistryFactory(nullptr);
  waitingLoop(
      state,
      [] {
        return getRequestResponseRegistry();  // no factory: every request waits
      },
      [&factory] {
        setRequestResponseRegistryFactory(factory);  // serves all, oldest first
        // With none waiting, clearing only drops the factory reference (one lock,
        // no promise), so it stays inside the timing.
        setRequestResponseRegistryFactory(nullptr);
      });
  setRequestResponseRegistryFactory(nullptr);
}
BENCHMARK(Library_Waiting)->Name("Library/Waiting")->RangeMultiplier(10)->Range(1, 10000)->Arg(1000000);

void Library_Discovery(benchmark::State& state) {
  const auto waiters = static_cast<std::size_t>(state.range(0));
  setRequestResponseRegistryFactory(nullptr);
  cppmicroservices::BundleContext context = foundation::cppmicroservices::getFramework()->GetBundleContext();
  const std::shared_ptr<MakingFactory> service = std::make_shared<MakingFactory>();
  std::vector<RegistryFuture> futures;
  futures.reserve(waiters);
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    for (std::size_t i = 0; i < waiters; ++i) {
      futures.push_back(getRequestResponseRegistry());
    }
    auto registration = context.RegisterService<RequestResponseRegistryFactory>(service);  // serves all
    for (RegistryFuture& future : futures) {
      RegistryPtr registry = future.get();
      benchmark::DoNotOptimize(registry.get());
    }
    futures.clear();
    registration.Unregister();  // clears the factory: the next iteration waits again
  }
  reportAllocations(state, before, static_cast<double>(waiters));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(waiters));
}
BENCHMARK(Library_Discovery)->Name("Library/Discovery")->Arg(1)->Arg(100);

void Library_GetFactory(benchmark::State& state) {
  setRequestResponseRegistryFactory(benchFactory());
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    FactoryPtr factory = getRequestResponseRegistryFactory();
    benchmark::DoNotOptimize(factory.get());
  }
  reportAllocations(state, before);
}
BENCHMARK(Library_GetFactory)->Name("Library/GetFactory");

void Library_SetService(benchmark::State& state) {
  const auto requesting = static_cast<int>(state.range(0));
  const FactoryPtr& first = benchFactory();
  const FactoryPtr second = std::make_shared<MakingFactory>();
  setRequestResponseRegistryFactory(first);
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(requesting));
  for (int i = 0; i < requesting; ++i) {
    threads.emplace_back([&] {
      running.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
        RegistryFuture future = getRequestResponseRegistry();
        RegistryPtr registry = future.get();
        benchmark::DoNotOptimize(registry.get());
      }
    });
  }
  while (running.load() != requesting) {
    std::this_thread::yield();
  }
  bool flip = false;
  for (auto _ : state) {
    setRequestResponseRegistryFactory(flip ? first : second);
    flip = !flip;
  }
  stop = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  setRequestResponseRegistryFactory(first);
}
BENCHMARK(Library_SetService)->Name("Library/SetService")->ArgName("requesters")->Arg(0)->Arg(8)->Arg(64);

// The heap in use (main arena and mapped blocks) and the resident set, in bytes.
double heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}
double residentBytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// 10^6 waiting requests, served, got and dropped, once per process; then the
// factory is cleared and malloc_trim(0) returns what the heap can. Records what
// the burst left in use and resident.
struct BurstLeft {
  double heap = 0;
  double resident = 0;
};
const BurstLeft& burstOnce() {
  static const BurstLeft left = [] {
    setRequestResponseRegistryFactory(nullptr);
    ::malloc_trim(0);
    const double heapBefore = heapInUse();
    const double residentBefore = residentBytes();
    {
      std::vector<RegistryFuture> futures;
      futures.reserve(1000000);
      for (int i = 0; i < 1000000; ++i) {
        futures.push_back(getRequestResponseRegistry());
      }
      setRequestResponseRegistryFactory(benchFactory());
      for (RegistryFuture& future : futures) {
        RegistryPtr registry = future.get();
        benchmark::DoNotOptimize(registry.get());
      }
    }
    setRequestResponseRegistryFactory(nullptr);
    ::malloc_trim(0);
    return BurstLeft{heapInUse() - heapBefore, residentBytes() - residentBefore};
  }();
  return left;
}

template <bool waiting, bool after>
void Library_Burst(benchmark::State& state) {
  if constexpr (after) {
    const BurstLeft& left = burstOnce();
    state.counters["heap_kept_MB"] = left.heap / 1e6;
    state.counters["resident_kept_MB"] = left.resident / 1e6;
  }
  const FactoryPtr& factory = benchFactory();
  std::vector<RegistryFuture> futures;
  futures.reserve(1000);
  setRequestResponseRegistryFactory(waiting ? nullptr : factory);
  for (auto _ : state) {
    if (waiting) {
      for (int i = 0; i < 1000; ++i) {
        futures.push_back(getRequestResponseRegistry());
      }
      setRequestResponseRegistryFactory(factory);
    } else {
      for (int i = 0; i < 1000; ++i) {
        futures.push_back(getRequestResponseRegistry());
      }
    }
    for (RegistryFuture& future : futures) {
      RegistryPtr registry = future.get();
      benchmark::DoNotOptimize(registry.get());
    }
    futures.clear();
    if (waiting) {
      setRequestResponseRegistryFactory(nullptr);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  setRequestResponseRegistryFactory(nullptr);
}
BENCHMARK_TEMPLATE(Library_Burst, false, false)->Name("Library/Burst/Ready1000/before");
BENCHMARK_TEMPLATE(Library_Burst, false, true)->Name("Library/Burst/Ready1000/after");
BENCHMARK_TEMPLATE(Library_Burst, true, false)->Name("Library/Burst/Waiting1000/before");
BENCHMARK_TEMPLATE(Library_Burst, true, true)->Name("Library/Burst/Waiting1000/after");

}  // namespace
}  // namespace connector::bench
