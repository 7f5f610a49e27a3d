// What replacing a published pointer costs the replacing thread at the least,
// while other threads keep looking it up: models of the lines any scheme must
// touch, with no tracker, no lock and no release of anything, to set beside
// Library/SetService/requesters:K.
//
//   Floor/Replace/<scheme>/requesters:K
//     One thread replaces the published pointer again and again (its CPU time
//     per replacement is the figure, as for Library/SetService) while K threads
//     look it up without pause, each lookup making one registry through the
//     factory it found, as a ready request does. The schemes:
//     - Publish: the replacement is one exchange of the pointer, which every
//       lookup reads. Nothing tells the replacing thread whether the old pointer
//       is still in use: the least that any scheme does.
//     - SharedCount: as Publish, then one read of a count that every lookup
//       increments and decrements around its use (a scheme that lets the
//       replacing thread see "in use" on one line, paid for by the lookups
//       sharing a written line).
//     - ThreadMarks: as Publish, then one read of each looking-up thread's mark
//       (its own line, written before and after each use), as hazard slots do:
//       what a replacement reads when the lookups share no written line.
//
// The replacing thread only reads what tells it "in use": deciding, handing
// over and releasing would add to it. So each figure here is below what that
// scheme would cost in full, and the ratio of requesters:K over requesters:0 is
// a lower bound of the scheme's own ratio on this machine.
//
//   Floor/SetService/requesters:K
//     The least a hazard-slot replacement does in full, the floor of
//     Library/SetService/requesters:K: the replacing thread takes a mutex,
//     exchanges the published pointer (sequentially consistent), releases the
//     mutex, loads each of the 64 hazard slots and, where a slot holds the
//     replaced pointer, hands it over (a compare-exchange that sets the slot's
//     low bit). The K looking-up threads each mark their own slot with a
//     compare-exchange, check the pointer, make one registry, and clear the slot
//     with an exchange; one that finds the hand-over bit drops a share (a
//     fetch_sub on a count of its own line). Nothing is released, no holder is
//     pooled, no tracker state is kept: what any such scheme must touch.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSupport.hpp"

namespace connector::bench {
namespace {

enum class Scheme { Publish, SharedCount, ThreadMarks };

constexpr std::size_t kMaxLookingUp = 64;

// Each on a cache line of its own.
template <class T>
struct alignas(64) Line {
  std::atomic<T> value{};
};

struct Published {
  Line<RequestResponseRegistryFactory*> pointer;
  Line<std::size_t> count;                                                   // SharedCount: lookups in flight
  std::array<Line<RequestResponseRegistryFactory*>, kMaxLookingUp> marks{};  // ThreadMarks: what each uses, or null
};

template <Scheme scheme>
void lookUp(Published& published, std::size_t thread) {
  if constexpr (scheme == Scheme::SharedCount) {
    published.count.value.fetch_add(1, std::memory_order_acq_rel);
  }
  RequestResponseRegistryFactory* factory = published.pointer.value.load();
  if constexpr (scheme == Scheme::ThreadMarks) {
    published.marks[thread].value.store(factory);  // seq_cst: the mark's fence
    factory = published.pointer.value.load();
  }
  RegistryPtr registry = factory->createRegistry();
  benchmark::DoNotOptimize(registry.get());
  if constexpr (scheme == Scheme::ThreadMarks) {
    published.marks[thread].value.store(nullptr, std::memory_order_release);
  }
  if constexpr (scheme == Scheme::SharedCount) {
    published.count.value.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// `count` threads that call lookUp(i), i their number, until the object goes;
// the constructor returns once every one of them runs.
class LookingUp {
 public:
  template <class LookUp>
  LookingUp(std::size_t count, LookUp lookUp) {
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      threads.emplace_back([this, i, lookUp] {
        running.fetch_add(1);
        while (!stop.load(std::memory_order_relaxed)) {
          lookUp(i);
        }
      });
    }
    while (running.load() != count) {
      std::this_thread::yield();
    }
  }
  LookingUp(const LookingUp&) = delete;
  LookingUp& operator=(const LookingUp&) = delete;
  ~LookingUp() {
    stop = true;
    for (std::thread& thread : threads) {
      thread.join();
    }
  }

 private:
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> running{0};
  std::vector<std::thread> threads;
};

template <Scheme scheme>
void Floor_Replace(benchmark::State& state) {
  const auto lookingUp = static_cast<std::size_t>(state.range(0));
  const FactoryPtr& first = benchFactory();
  const FactoryPtr second = std::make_shared<MakingFactory>();
  RequestResponseRegistryFactory* const pointers[2] = {first.get(), second.get()};
  Published published;
  published.pointer.value.store(pointers[0]);
  const LookingUp lookers(lookingUp, [&published](std::size_t i) { lookUp<scheme>(published, i); });
  std::size_t next = 1;
  std::size_t seen = 0;
  for (auto _ : state) {
    published.pointer.value.exchange(pointers[next], std::memory_order_acq_rel);
    next ^= 1U;
    if constexpr (scheme == Scheme::SharedCount) {
      seen += published.count.value.load();
    }
    if constexpr (scheme == Scheme::ThreadMarks) {
      for (std::size_t i = 0; i < lookingUp; ++i) {
        seen += published.marks[i].value.load() != nullptr ? 1U : 0U;
      }
    }
    benchmark::DoNotOptimize(seen);
  }
}
BENCHMARK_TEMPLATE(Floor_Replace, Scheme::Publish)
    ->Name("Floor/Replace/Publish")
    ->ArgName("requesters")
    ->Arg(0)
    ->Arg(8)
    ->Arg(64);
BENCHMARK_TEMPLATE(Floor_Replace, Scheme::SharedCount)
    ->Name("Floor/Replace/SharedCount")
    ->ArgName("requesters")
    ->Arg(0)
    ->Arg(8)
    ->Arg(64);
BENCHMARK_TEMPLATE(Floor_Replace, Scheme::ThreadMarks)
    ->Name("Floor/Replace/ThreadMarks")
    ->ArgName("requesters")
    ->Arg(0)
    ->Arg(8)
    ->Arg(64);

// Floor/SetService: see the top of this file.
struct HazardPublished {
  Line<RequestResponseRegistryFactory*> pointer;
  std::array<Line<std::uintptr_t>, kMaxLookingUp> slots{};  // the hazard slots; low bit: handed over
  Line<std::size_t> shares;                                 // the shares handed over and dropped
};
constexpr std::uintptr_t kHandedOver = 1;

void hazardLookUp(HazardPublished& published, std::size_t thread) {
  RequestResponseRegistryFactory* const seen = published.pointer.value.load(std::memory_order_relaxed);
  std::uintptr_t expected = 0;
  Line<std::uintptr_t>& slot = published.slots[thread];
  if (!slot.value.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(seen))) {
    return;
  }
  if (published.pointer.value.load() == seen) {
    RegistryPtr registry = seen->createRegistry();
    benchmark::DoNotOptimize(registry.get());
  }
  if (slot.value.exchange(0, std::memory_order_acq_rel) != reinterpret_cast<std::uintptr_t>(seen)) {
    published.shares.value.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void Floor_SetService(benchmark::State& state) {
  const auto lookingUp = static_cast<std::size_t>(state.range(0));
  const FactoryPtr& first = benchFactory();
  const FactoryPtr second = std::make_shared<MakingFactory>();
  RequestResponseRegistryFactory* const pointers[2] = {first.get(), second.get()};
  HazardPublished published;
  published.pointer.value.store(pointers[0]);
  std::mutex mutex;
  const LookingUp lookers(lookingUp, [&published](std::size_t i) { hazardLookUp(published, i); });
  std::size_t next = 1;
  for (auto _ : state) {
    RequestResponseRegistryFactory* old = nullptr;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      old = published.pointer.value.exchange(pointers[next]);
    }
    next ^= 1U;
    const auto oldAddress = reinterpret_cast<std::uintptr_t>(old);
    for (Line<std::uintptr_t>& slot : published.slots) {
      std::uintptr_t expected = oldAddress;
      if (slot.value.load() == expected &&
          slot.value.compare_exchange_strong(expected, oldAddress | kHandedOver, std::memory_order_acq_rel)) {
        published.shares.value.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}
BENCHMARK(Floor_SetService)->Name("Floor/SetService")->ArgName("requesters")->Arg(0)->Arg(8)->Arg(64);

}  // namespace
}  // namespace connector::bench
