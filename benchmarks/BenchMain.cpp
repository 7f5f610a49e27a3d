// main() of connector_benchmarks: starts a thread, starts a framework and installs
// it as the process's framework (the waiting and discovery paths need it), runs the
// benchmarks, then clears the factory and stops the framework.
//
// The thread comes first: glibc and libstdc++ use plain instructions instead of
// atomic ones (shared_ptr counts, for one) until a process has a second thread, so
// a benchmark run before any thread exists would measure another regime than the
// library's callers, which always have several threads.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <foundation/cppmicroservices/Framework.hpp>

#include <connector/request_response/RequestResponseRegistry.hpp>

#include "BenchSupport.hpp"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::AddCustomContext("hardware_concurrency", std::to_string(std::thread::hardware_concurrency()));
  std::thread([] {}).join();

  cppmicroservices::Framework framework = cppmicroservices::FrameworkFactory().NewFramework();
  framework.Start();
  foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(framework));
  connector::bench::benchFactory();  // built before anything is timed

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  connector::request_response::detail::setRequestResponseRegistryFactory(nullptr);
  foundation::cppmicroservices::setFramework(nullptr);
  framework.Stop();
  framework.WaitForStop(std::chrono::milliseconds(0));
  return 0;
}
