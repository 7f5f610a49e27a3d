// The real library, through its three exported functions.
//
//   Library/Ready            a factory is installed: getRequestResponseRegistry(), then get()
//   Library/Ready/RequestOnly  the same without get(): the future is dropped resolved
//   Library/ReadyThreads     Library/Ready from 1, 2, 4, 8 threads at once (throughput)
//   Library/Waiting/N        N requests wait (framework installed, no factory), then one
//                            setRequestResponseRegistryFactory serves them all; per waiter
//   Library/Discovery/N      N requests wait, then a factory service is registered in the
//                            framework (which serves them) and unregistered; per waiter
//   Library/GetFactory       getRequestResponseRegistryFactory()
//
// The library's state is process-wide: every benchmark puts the factory into the
// state it needs before its loop. main() installs the framework.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/ServiceRegistration.h>
#include <foundation/cppmicroservices/Framework.hpp>

#include <connector/request_response/RequestResponseRegistry.hpp>

#include "AllocationCounter.hpp"
#include "BenchSupport.hpp"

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
  const auto waiters = static_cast<std::size_t>(state.range(0));
  const FactoryPtr& factory = benchFactory();
  std::vector<RegistryFuture> futures;
  futures.reserve(waiters);
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    // No factory: every request waits. With none waiting, clearing only drops the
    // factory reference (one lock, no promise), so it stays inside the timing.
    setRequestResponseRegistryFactory(nullptr);
    for (std::size_t i = 0; i < waiters; ++i) {
      futures.push_back(getRequestResponseRegistry());
    }
    setRequestResponseRegistryFactory(factory);  // serves all, oldest first
    for (RegistryFuture& future : futures) {
      RegistryPtr registry = future.get();
      benchmark::DoNotOptimize(registry.get());
    }
    futures.clear();
  }
  reportAllocations(state, before, static_cast<double>(waiters));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(waiters));
  setRequestResponseRegistryFactory(nullptr);
}
BENCHMARK(Library_Waiting)->Name("Library/Waiting")->RangeMultiplier(10)->Range(1, 10000);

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

}  // namespace
}  // namespace connector::bench
