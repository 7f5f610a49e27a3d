// The raw future operations the library is built from, one per benchmark:
// the internal futures (connector::detail) and the exported ones (foundation::spf).
// The value is a prepared std::shared_ptr, so no registry is made here.
#include <memory>

#include <benchmark/benchmark.h>

#include <connector/detail/Future.hpp>
#include <connector/detail/Promise.hpp>
#include <foundation/spf/Future.hpp>

#include "AllocationCounter.hpp"
#include "BenchSupport.hpp"

namespace connector::bench {
namespace {

// --- internal futures -------------------------------------------------------

void Internal_PromiseSetValueGet(benchmark::State& state) {
  // Fetched before the snapshot, so that building the factory on first use can never count as an
  // allocation of the loop.
  const FactoryPtr& value = benchFactory();
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    // Promise, future and result live inside the loop body, so their destruction is timed and any
    // allocation they need recurs in each iteration.
    connector::detail::Promise<FactoryPtr> promise;
    connector::detail::Future<FactoryPtr> future = promise.getFuture();
    // value is a const reference, so it cannot be moved from and serves every iteration.
    promise.setValue(value);
    FactoryPtr got = future.get();
    benchmark::DoNotOptimize(got.get());
  }
  // With the default of one item per iteration, the figures are per promise and future pair.
  reportAllocations(state, before);
}
// The name given here replaces the function's name in the output and is what a benchmark filter
// matches.
BENCHMARK(Internal_PromiseSetValueGet)->Name("Internal/PromiseSetValueGet");

void Internal_MakeReadyFutureGet(benchmark::State& state) {
  const FactoryPtr& value = benchFactory();
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    // No promise here: the difference from PromiseSetValueGet is what the separate promise and
    // setValue cost.
    connector::detail::Future<FactoryPtr> future = connector::detail::makeReadyFuture(value);
    FactoryPtr got = future.get();
    benchmark::DoNotOptimize(got.get());
  }
  reportAllocations(state, before);
}
BENCHMARK(Internal_MakeReadyFutureGet)->Name("Internal/MakeReadyFutureGet");

void Internal_MakeReadyFutureThen(benchmark::State& state) {
  const FactoryPtr& value = benchFactory();
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    connector::detail::Future<FactoryPtr> future = connector::detail::makeReadyFuture(value);
    // The future is already resolved when the callback is attached; PendingThenSetValue measures
    // the opposite order.
    future.then([](connector::detail::Future<FactoryPtr>& ready) {
      FactoryPtr got = ready.get();
      benchmark::DoNotOptimize(got.get());
    });
  }
  reportAllocations(state, before);
}
BENCHMARK(Internal_MakeReadyFutureThen)->Name("Internal/MakeReadyFutureThen");

void Internal_PendingThenSetValue(benchmark::State& state) {
  const FactoryPtr& value = benchFactory();
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    connector::detail::Promise<FactoryPtr> promise;
    // The callback is attached before a value exists, and the future from getFuture() is a
    // temporary that is gone before setValue runs. The callback therefore works on the future
    // passed to it and captures nothing.
    promise.getFuture().then([](connector::detail::Future<FactoryPtr>& ready) {
      FactoryPtr got = ready.get();
      benchmark::DoNotOptimize(got.get());
    });
    promise.setValue(value);
  }
  reportAllocations(state, before);
}
BENCHMARK(Internal_PendingThenSetValue)->Name("Internal/PendingThenSetValue");

// Measures the failure path: no value is ever set, and the promise is destroyed at the end of each
// iteration with the callback still attached. The time includes throwing and catching when get()
// fails. libstdc++ takes exception objects from malloc directly, so the allocation counters do not
// include them.
void Internal_PendingThenAbandon(benchmark::State& state) {
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    connector::detail::Promise<FactoryPtr> promise;
    promise.getFuture().then([](connector::detail::Future<FactoryPtr>& failed) {
      // Caught inside the callback, so that the expected failure does not leave it; what() is read
      // to keep the handler from being optimised away.
      try {
        failed.get();
      } catch (const std::exception& error) {
        benchmark::DoNotOptimize(error.what());
      }
    });
  }
  reportAllocations(state, before);
}
BENCHMARK(Internal_PendingThenAbandon)->Name("Internal/PendingThenAbandon");

// --- exported futures -------------------------------------------------------

void Exported_PromiseSetValueGet(benchmark::State& state) {
  const FactoryPtr& factory = benchFactory();
  // One registry is made before the snapshot and shared by all iterations, so neither its
  // allocation nor createRegistry() enters the figures.
  const RegistryPtr prepared = factory->createRegistry();
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    foundation::spf::Promise<RegistryPtr> promise;
    foundation::spf::Future<RegistryPtr> future = promise.getFuture();
    // setValue is given an rvalue, so each iteration moves from a fresh copy and prepared stays
    // intact. The copy allocates nothing, but its reference count update is part of the time.
    RegistryPtr value = prepared;
    promise.setValue(std::move(value));
    RegistryPtr got = future.get();
    benchmark::DoNotOptimize(got.get());
  }
  reportAllocations(state, before);
}
BENCHMARK(Exported_PromiseSetValueGet)->Name("Exported/PromiseSetValueGet");

void Exported_PendingThenSetValue(benchmark::State& state) {
  const RegistryPtr prepared = benchFactory()->createRegistry();
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    foundation::spf::Promise<RegistryPtr> promise;
    // Same order as Internal/PendingThenSetValue, callback first and value second, so the two rows
    // can be compared.
    promise.getFuture().then([](foundation::spf::Future<RegistryPtr>& ready) {
      RegistryPtr got = ready.get();
      benchmark::DoNotOptimize(got.get());
    });
    RegistryPtr value = prepared;
    promise.setValue(std::move(value));
  }
  reportAllocations(state, before);
}
BENCHMARK(Exported_PendingThenSetValue)->Name("Exported/PendingThenSetValue");

}  // namespace
}  // namespace connector::bench
