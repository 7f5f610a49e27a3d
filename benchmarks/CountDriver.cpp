// connector_count_driver: runs one path of the library a fixed number of times
// inside a function of its own, so that valgrind's callgrind can count what that
// path executes (benchmarks/count.sh runs it with --toggle-collect on
// connector_count_measured and --collect-bus=yes, which counts locked atomic
// instructions). The driver counts heap allocations itself and prints them.
//
// usage: connector_count_driver ready <iterations>
//        connector_count_driver floor <iterations>
//        connector_count_driver waiting <waiters> <batches>
//        connector_count_driver waitingfloor <waiters> <batches>
//
//   ready     a factory is installed: getRequestResponseRegistry(), get(), drop;
//             counts are per request
//   floor     the floor model of a ready request (FloorModel.hpp), the same way
//   waiting   <waiters> requests wait (framework installed, no factory), one
//             setRequestResponseRegistryFactory serves them, each is got and
//             dropped, the factory is cleared; counts are per waiter
//   waitingfloor  the floor model of the waiting path (WaitingFloorModel.hpp):
//             <waiters> requests queue their promises, one serve fulfils them,
//             each future is got and dropped; counts are per waiter
//
// Output, one line: "<mode> items=<n> allocations=<total>".
//
// A thread is started and joined before anything is measured: glibc and
// libstdc++ use plain instructions instead of atomic ones until a process has a
// second thread, and the library's callers always have several.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <foundation/cppmicroservices/Framework.hpp>

#include <connector/request_response/RequestResponseRegistry.hpp>

#include "AllocationCounter.hpp"
#include "BenchSupport.hpp"
#include "FloorModel.hpp"
#include "WaitingFloorModel.hpp"

namespace {

using connector::bench::benchFactory;
using connector::bench::RegistryPtr;
using connector::request_response::getRequestResponseRegistry;
using connector::request_response::detail::setRequestResponseRegistryFactory;
using RegistryFuture = foundation::spf::Future<RegistryPtr>;

RegistryPtr::element_type* volatile sink = nullptr;

void readyRequests(long iterations) {
  for (long i = 0; i < iterations; ++i) {
    RegistryFuture future = getRequestResponseRegistry();
    RegistryPtr registry = future.get();
    sink = registry.get();
  }
}

connector::bench::RequestResponseRegistryFactory* volatile floorFactory = nullptr;

void floorRequests(long iterations) {
  for (long i = 0; i < iterations; ++i) {
    connector::bench::floor_model::Future future = connector::bench::floor_model::request(*floorFactory);
    RegistryPtr registry = future.get();
    sink = registry.get();
  }
}

void waitingBatches(std::vector<RegistryFuture>& futures, long waiters, long batches) {
  for (long b = 0; b < batches; ++b) {
    for (long i = 0; i < waiters; ++i) {
      futures.push_back(getRequestResponseRegistry());
    }
    setRequestResponseRegistryFactory(benchFactory());
    for (RegistryFuture& future : futures) {
      RegistryPtr registry = future.get();
      sink = registry.get();
    }
    futures.clear();
    setRequestResponseRegistryFactory(nullptr);
  }
}

connector::bench::waiting_floor_model::Queue* volatile floorQueue = nullptr;

void waitingFloorBatches(std::vector<RegistryFuture>& futures, long waiters, long batches) {
  for (long b = 0; b < batches; ++b) {
    for (long i = 0; i < waiters; ++i) {
      futures.push_back(floorQueue->request());
    }
    floorQueue->serve(*floorFactory);
    for (RegistryFuture& future : futures) {
      RegistryPtr registry = future.get();
      sink = registry.get();
    }
    futures.clear();
  }
}

}  // namespace

// The measured region: callgrind collects only while this function runs.
extern "C" __attribute__((noinline)) void connector_count_measured(int mode, long a, long b, void* futures) {
  if (mode == 0) {
    readyRequests(a);
  } else if (mode == 2) {
    floorRequests(a);
  } else if (mode == 3) {
    waitingFloorBatches(*static_cast<std::vector<RegistryFuture>*>(futures), a, b);
  } else {
    waitingBatches(*static_cast<std::vector<RegistryFuture>*>(futures), a, b);
  }
}

static int countMain(int argc, char** argv) {
  const bool ready = argc == 3 && std::strcmp(argv[1], "ready") == 0;
  const bool floor = argc == 3 && std::strcmp(argv[1], "floor") == 0;
  const bool waiting = argc == 4 && std::strcmp(argv[1], "waiting") == 0;
  const bool waitingFloor = argc == 4 && std::strcmp(argv[1], "waitingfloor") == 0;
  if (!ready && !floor && !waiting && !waitingFloor) {
    std::fprintf(stderr,
                 "usage: %s ready <iterations> | floor <iterations> | waiting <waiters> <batches>"
                 " | waitingfloor <waiters> <batches>\n",
                 argv[0]);
    return 2;
  }
  const long a = std::atol(argv[2]);
  const long b = (waiting || waitingFloor) ? std::atol(argv[3]) : 1;

  std::thread([] {}).join();

  cppmicroservices::Framework framework = cppmicroservices::FrameworkFactory().NewFramework();
  framework.Start();
  foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(framework));

  std::vector<RegistryFuture> futures;
  connector::bench::waiting_floor_model::Queue queue;
  int mode = 1;
  if (ready) {
    mode = 0;
    setRequestResponseRegistryFactory(benchFactory());
    readyRequests(100);  // warm: first-use allocations stay outside the counts
  } else if (floor) {
    mode = 2;
    floorFactory = benchFactory().get();
    floorRequests(100);
  } else if (waitingFloor) {
    mode = 3;
    futures.reserve(static_cast<std::size_t>(a));
    floorFactory = benchFactory().get();
    floorQueue = &queue;
    waitingFloorBatches(futures, a, 2);  // the queue has grown
  } else {
    futures.reserve(static_cast<std::size_t>(a));
    setRequestResponseRegistryFactory(nullptr);
    waitingBatches(futures, a, 2);  // the watcher is started, queues have grown
  }

  const connector::bench::AllocationSnapshot before = connector::bench::threadAllocations();
  connector_count_measured(mode, a, b, &futures);
  const connector::bench::AllocationSnapshot after = connector::bench::threadAllocations();

  std::printf("%s items=%ld allocations=%llu\n", argv[1], a * b,
              static_cast<unsigned long long>(after.allocations - before.allocations));

  setRequestResponseRegistryFactory(nullptr);
  foundation::cppmicroservices::setFramework(nullptr);
  framework.Stop();
  framework.WaitForStop(std::chrono::milliseconds(0));
  return 0;
}

// An exception (a framework failure, std::bad_alloc) ends the run with a message
// and a failing status instead of escaping main.
int main(int argc, char** argv) {
  try {
    return countMain(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", argv[0]);
  }
  return 1;
}
