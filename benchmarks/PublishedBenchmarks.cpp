// The tracker's published service alone: the lock-free lookup
// (us_common::PublishedService) against the same interface over one mutex
// (LockedService.hpp), each request making one registry through the factory it
// finds, from 1, 8 and 64 threads at once (throughput).
//
//   Published/LockFree/real_time/threads:N   PublishedService<Factory>::use
//   Published/Mutex/real_time/threads:N      LockedService<Factory>::use
//
// Each scheme has its owner (a mutex and the published factory), published once,
// before the threads start; nothing replaces it while they run.
#include <memory>

#include <benchmark/benchmark.h>

#include <connector/detail/Mutex.hpp>
#include <connector/us_common/PublishedService.hpp>

#include "AllocationCounter.hpp"
#include "BenchSupport.hpp"
#include "LockedService.hpp"

namespace connector::bench {
namespace {

template <class Published>
struct PublishedFactory {
  PublishedFactory() {
    typename Published::Retired none(published);
    typename Published::Spare spare;
    const connector::detail::MutexLock lock(mutex);
    published.replace(mutex, benchFactory(), spare, none);
  }
  connector::detail::Mutex mutex;  // the owner's: every replace
  Published published;
};

template <class Published>
PublishedFactory<Published>& publishedFactory() {
  static PublishedFactory<Published> owner;
  return owner;
}

template <class Published>
void Published_Use(benchmark::State& state) {
  PublishedFactory<Published>& owner = publishedFactory<Published>();
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    owner.published.use([](RequestResponseRegistryFactory& factory) {
      RegistryPtr registry = factory.createRegistry();
      benchmark::DoNotOptimize(registry.get());
    });
  }
  reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(Published_Use, us_common::PublishedService<RequestResponseRegistryFactory>)
    ->Name("Published/LockFree")
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime();
BENCHMARK_TEMPLATE(Published_Use, LockedService<RequestResponseRegistryFactory>)
    ->Name("Published/Mutex")
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime();

}  // namespace
}  // namespace connector::bench
