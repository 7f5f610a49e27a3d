// Many factory services: what one registration, one withdrawal and one ranking
// change cost with N factory services registered, in the framework the library
// watches and in one it does not know.
//
//   Services/<Kind>/<watched|unwatched>/services:N
//     N factory services (RequestResponseRegistryFactory) are registered, with
//     rankings spread over 0..999, and one above them all, which the library has
//     resolved and serves. Each iteration times one operation on one more service
//     ranked 500, in the middle of the order (manual time: only that call):
//     - Register: RegisterService (the unregistration after it is not timed);
//     - Withdraw: Unregister (the registration before it is not timed);
//     - Rerank: SetProperties changing its ranking (500 and 501 in turn), which
//       the library sees as a ranking change.
//     watched: the framework installed for the library (main()), whose tracker
//     watches it from the first request on; unwatched: a framework of its own,
//     which nothing in the library listens to. The difference is what the library
//     adds to the framework's own cost of the event.
//
// The services stay registered between benchmarks (each framework keeps the
// largest set asked for so far, trimmed to N when a benchmark asks for fewer), so
// these benchmarks run in a process of their own (run.sh): the other benchmarks
// need the library's framework without them.
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ServiceRegistration.h>
#include <foundation/cppmicroservices/Framework.hpp>

#include <connector/request_response/RequestResponseRegistry.hpp>

#include "BenchSupport.hpp"

namespace connector::bench {
namespace {

using Registration = cppmicroservices::ServiceRegistration<RequestResponseRegistryFactory>;

enum class Kind { Register, Withdraw, Rerank };

constexpr int kMeasuredRanking = 500;
constexpr int kTopRanking = 1000000;

cppmicroservices::ServiceProperties ranked(int ranking) {
  return {{cppmicroservices::Constants::SERVICE_RANKING, ranking}};
}

// The factory services registered in one framework: the top one and the fillers.
class Population {
 public:
  explicit Population(cppmicroservices::BundleContext context) : context(std::move(context)) {}
  Population(const Population&) = delete;
  Population& operator=(const Population&) = delete;

  // N services registered: the top one and N - 1 fillers.
  void resize(std::size_t services) {
    if (!top) {
      top = context.RegisterService<RequestResponseRegistryFactory>(factory, ranked(kTopRanking));
    }
    while (fillers.size() + 1 < services) {
      // Rankings spread over 0..999 (7919 is prime to 1000).
      const int ranking = static_cast<int>((fillers.size() * 7919) % 1000);
      fillers.push_back(context.RegisterService<RequestResponseRegistryFactory>(factory, ranked(ranking)));
    }
    while (fillers.size() + 1 > services) {
      fillers.back().Unregister();
      fillers.pop_back();
    }
  }

  cppmicroservices::BundleContext context;
  const std::shared_ptr<MakingFactory> factory = std::make_shared<MakingFactory>();
  Registration top;
  std::vector<Registration> fillers;
};

// The library's framework, watched: the first request starts the watcher and is
// served by the top service.
Population& watchedPopulation() {
  static Population population = [] {
    return Population(foundation::cppmicroservices::getFramework()->GetBundleContext());
  }();
  static const bool watching = [] {
    population.resize(1);
    const RegistryPtr registry = request_response::getRequestResponseRegistry().get();
    return registry != nullptr;
  }();
  benchmark::DoNotOptimize(watching);
  return population;
}

// A framework of its own, which the library does not know.
Population& unwatchedPopulation() {
  struct Unwatched {
    Unwatched() : framework(cppmicroservices::FrameworkFactory().NewFramework()) { framework.Start(); }
    ~Unwatched() {
      framework.Stop();
      framework.WaitForStop(std::chrono::milliseconds(0));
    }
    cppmicroservices::Framework framework;
  };
  static Unwatched unwatched;
  static Population population(unwatched.framework.GetBundleContext());
  return population;
}

double secondsOf(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <Kind kind, bool watched>
void Services_Event(benchmark::State& state) {
  Population& population = watched ? watchedPopulation() : unwatchedPopulation();
  population.resize(static_cast<std::size_t>(state.range(0)));
  Registration measured;
  if constexpr (kind == Kind::Rerank) {
    measured = population.context.RegisterService<RequestResponseRegistryFactory>(population.factory,
                                                                                  ranked(kMeasuredRanking));
  }
  int nextRanking = kMeasuredRanking + 1;
  for (auto _ : state) {
    if constexpr (kind == Kind::Register) {
      const auto start = std::chrono::steady_clock::now();
      measured = population.context.RegisterService<RequestResponseRegistryFactory>(population.factory,
                                                                                    ranked(kMeasuredRanking));
      state.SetIterationTime(secondsOf(start));
      measured.Unregister();
    } else if constexpr (kind == Kind::Withdraw) {
      measured = population.context.RegisterService<RequestResponseRegistryFactory>(population.factory,
                                                                                    ranked(kMeasuredRanking));
      const auto start = std::chrono::steady_clock::now();
      measured.Unregister();
      state.SetIterationTime(secondsOf(start));
    } else {
      const cppmicroservices::ServiceProperties properties = ranked(nextRanking);
      const auto start = std::chrono::steady_clock::now();
      measured.SetProperties(properties);
      state.SetIterationTime(secondsOf(start));
      nextRanking = nextRanking == kMeasuredRanking ? kMeasuredRanking + 1 : kMeasuredRanking;
    }
  }
  if constexpr (kind == Kind::Rerank) {
    measured.Unregister();
  }
  state.SetItemsProcessed(state.iterations());
}

#define CONNECTOR_SERVICES_BENCHMARK(kind, watched, name) \
  BENCHMARK_TEMPLATE(Services_Event, Kind::kind, watched) \
      ->Name("Services/" #kind "/" name)                  \
      ->ArgName("services")                               \
      ->Arg(5000)                                         \
      ->Arg(20000)                                        \
      ->UseManualTime()                                   \
      ->Unit(benchmark::kMicrosecond)
CONNECTOR_SERVICES_BENCHMARK(Register, false, "unwatched");
CONNECTOR_SERVICES_BENCHMARK(Register, true, "watched");
CONNECTOR_SERVICES_BENCHMARK(Withdraw, false, "unwatched");
CONNECTOR_SERVICES_BENCHMARK(Withdraw, true, "watched");
CONNECTOR_SERVICES_BENCHMARK(Rerank, false, "unwatched");
CONNECTOR_SERVICES_BENCHMARK(Rerank, true, "watched");
#undef CONNECTOR_SERVICES_BENCHMARK

}  // namespace
}  // namespace connector::bench
