// The peers every path of the library is compared with. Each makes one registry
// through the same virtual factory call, so every row pays for that allocation.
//
//   Peer/StdPromiseHandoff         std::promise::set_value(createRegistry()), then get()
//   Peer/StdPromiseHandoff/PreparedValue   the same with a prepared pointer (mechanism only)
//   Peer/BoostReadyThen            boost::make_ready_future(factory)
//                                    .then(boost::launch::sync, create).get()
//                                  (only when Boost.Thread was found)
//   Peer/ServiceTrackerGetService  tracker.GetService()->createRegistry() through an open
//                                  CppMicroServices ServiceTracker of the factory interface,
//                                  one service registered (only against the real framework:
//                                  the stand-in has no ServiceTracker), in a framework of its
//                                  own, so that the library's does not see the service
//   Floor/DirectCreateRegistry     factory->createRegistry() through the base class
#include <chrono>
#include <future>
#include <memory>

#include <benchmark/benchmark.h>

#if defined(CONNECTOR_BENCH_HAVE_BOOST)
#define BOOST_THREAD_VERSION 4
#include <boost/thread/future.hpp>
#endif

#if __has_include(<cppmicroservices/ServiceTracker.h>)
#define CONNECTOR_BENCH_HAVE_SERVICE_TRACKER
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ServiceTracker.h>
#endif

#include "AllocationCounter.hpp"
#include "BenchSupport.hpp"

namespace connector::bench {
namespace {

// The factory behind a pointer the optimiser cannot see through. A volatile
// pointer rather than benchmark::DoNotOptimize(lvalue): with GCC, the "+m,r"
// constraint of Google Benchmark 1.7's DoNotOptimize can miscompile a pointer
// that is used afterwards.
RequestResponseRegistryFactory* opaqueFactory() {
  static RequestResponseRegistryFactory* volatile opaque = nullptr;
  opaque = benchFactory().get();
  return opaque;
}

void Peer_StdPromiseHandoff(benchmark::State& state) {
  RequestResponseRegistryFactory* factory = opaqueFactory();
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    std::promise<RegistryPtr> promise;
    std::future<RegistryPtr> future = promise.get_future();
    promise.set_value(factory->createRegistry());
    RegistryPtr registry = future.get();
    benchmark::DoNotOptimize(registry.get());
  }
  reportAllocations(state, before);
}
BENCHMARK(Peer_StdPromiseHandoff)->Name("Peer/StdPromiseHandoff");

void Peer_StdPromiseHandoffPrepared(benchmark::State& state) {
  const RegistryPtr prepared = opaqueFactory()->createRegistry();
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    std::promise<RegistryPtr> promise;
    std::future<RegistryPtr> future = promise.get_future();
    promise.set_value(prepared);
    RegistryPtr registry = future.get();
    benchmark::DoNotOptimize(registry.get());
  }
  reportAllocations(state, before);
}
BENCHMARK(Peer_StdPromiseHandoffPrepared)->Name("Peer/StdPromiseHandoff/PreparedValue");

#if defined(CONNECTOR_BENCH_HAVE_BOOST)
void Peer_BoostReadyThen(benchmark::State& state) {
  const FactoryPtr& factory = benchFactory();
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    boost::future<RegistryPtr> future = boost::make_ready_future(factory).then(
        boost::launch::sync, [](boost::future<FactoryPtr> ready) { return ready.get()->createRegistry(); });
    RegistryPtr registry = future.get();
    benchmark::DoNotOptimize(registry.get());
  }
  reportAllocations(state, before);
}
BENCHMARK(Peer_BoostReadyThen)->Name("Peer/BoostReadyThen");
#endif

#if defined(CONNECTOR_BENCH_HAVE_SERVICE_TRACKER)
void Peer_ServiceTrackerGetService(benchmark::State& state) {
  cppmicroservices::Framework framework = cppmicroservices::FrameworkFactory().NewFramework();
  framework.Start();
  {
    cppmicroservices::BundleContext context = framework.GetBundleContext();
    auto registration = context.RegisterService<RequestResponseRegistryFactory>(benchFactory());
    cppmicroservices::ServiceTracker<RequestResponseRegistryFactory> tracker(context);
    tracker.Open();
    const AllocationSnapshot before = threadAllocations();
    for (auto _ : state) {
      RegistryPtr registry = tracker.GetService()->createRegistry();
      benchmark::DoNotOptimize(registry.get());
    }
    reportAllocations(state, before);
    tracker.Close();
    registration.Unregister();
  }
  framework.Stop();
  framework.WaitForStop(std::chrono::milliseconds(0));
}
BENCHMARK(Peer_ServiceTrackerGetService)->Name("Peer/ServiceTrackerGetService");
#endif

void Floor_DirectCreateRegistry(benchmark::State& state) {
  RequestResponseRegistryFactory* factory = opaqueFactory();
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    RegistryPtr registry = factory->createRegistry();
    benchmark::DoNotOptimize(registry.get());
  }
  reportAllocations(state, before);
}
BENCHMARK(Floor_DirectCreateRegistry)->Name("Floor/DirectCreateRegistry");

}  // namespace
}  // namespace connector::bench
