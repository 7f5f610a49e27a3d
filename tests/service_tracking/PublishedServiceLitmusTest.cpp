// A litmus test of the published service's memory order: a request's mark then
// check against a replacement's publish then scan (point 1 of
// PublishedService.hpp) is the store-buffer pattern, which only a single total
// order keeps apart. If the replacement published with a release store, the
// replacing thread could scan the hazard slots before its store left its store
// buffer, miss a request that marked its slot and then found the old service
// still published, and release that service under the request. ThreadSanitizer
// does not model store buffers; a tight loop of rounds on real hardware shows the
// reordering (on x86, a plain store followed by a load, with no locked
// instruction between them).
//
// Each round: two threads meet at a spin barrier, then one makes a request and
// the other replaces the service and retires the replaced one at once, under the
// owner's mutex (no unlock between the publish and the scan: an unlock's locked
// instruction would drain the store buffer and hide the reordering). The one
// side or the other waits a varying few spins first, so that the two steps
// overlap at every offset. A service is never freed: its release only sets its
// flag, which the request's body reads once the round's replacement is over.
// Bounded by time and by rounds (3 s); with the memory order as it is, no round
// can find a released service, so the verdict does not depend on the machine.
// With a release store, a request finds the service released, or crashes on its
// emptied holder, within a fraction of a second on x86.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <connector/detail/Mutex.hpp>
#include <connector/us_common/PublishedService.hpp>

namespace connector::testing {
namespace {

struct Canary {
  std::atomic<bool> released{false};
};

using Published = us_common::PublishedService<Canary>;

// Two threads meet here once per round.
class SpinBarrier {
 public:
  void arriveAndWait() {
    const std::uint64_t round = rounds.load(std::memory_order_acquire);
    if (arrived.fetch_add(1, std::memory_order_acq_rel) == 1) {
      arrived.store(0, std::memory_order_relaxed);
      rounds.store(round + 1, std::memory_order_release);
      return;
    }
    while (rounds.load(std::memory_order_acquire) == round) {
    }
  }

 private:
  std::atomic<int> arrived{0};
  std::atomic<std::uint64_t> rounds{0};
};

void spin(unsigned count) {
  for (volatile unsigned i = 0; i < count; i = i + 1) {
  }
}

// The rounds; exits with 0 when no request used a released service, 1 when one did
// (a request may also crash on a holder emptied under it).
[[noreturn]] void runRounds() {
  constexpr std::uint64_t kMaxRounds = 2000000;
  constexpr auto kMaxTime = std::chrono::seconds(3);
  Canary canaries[2];
  // Releasing a service only sets its flag.
  const auto serviceOf = [&](int which) {
    Canary& canary = canaries[which];
    canary.released.store(false, std::memory_order_relaxed);
    return std::shared_ptr<Canary>(&canary, [](Canary* released) { released->released.store(true); });
  };
  connector::detail::Mutex mutex;  // the owner's: every replace
  Published published;
  const auto replace = [&](int which) {
    const std::shared_ptr<Canary> next = serviceOf(which);
    typename Published::Spare spare = Published::makeSpare();
    const connector::detail::MutexLock lock(mutex);
    // Declared under the lock, so that it retires the replaced service before
    // the unlock: the publish and the scan follow each other with nothing between.
    typename Published::Retired old(published);
    published.replace(mutex, next, spare, old);
  };
  replace(0);

  SpinBarrier barrier;
  std::atomic<bool> stop{false};
  std::uint64_t usedReleased = 0;  // written by the requesting thread only
  std::uint64_t used = 0;
  std::atomic<std::uint64_t> replaced{0};  // the rounds whose replacement (and retire) is over
  std::atomic<bool> caught{false};         // a request used a released service: no more rounds
  std::thread requester([&] {
    for (std::uint64_t round = 0;; ++round) {
      barrier.arriveAndWait();
      if (stop.load(std::memory_order_relaxed)) {
        return;
      }
      if (round % 2 == 0) {
        spin(static_cast<unsigned>(round / 2 % 16));
      }
      published.use([&](Canary& canary) {
        ++used;
        // Until this round's replacement and retire are over: a retire that
        // missed the mark has released the service by then.
        while (replaced.load(std::memory_order_acquire) <= round) {
        }
        if (canary.released.load()) {
          ++usedReleased;
          caught.store(true, std::memory_order_relaxed);
        }
      });
      barrier.arriveAndWait();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  int current = 0;
  std::uint64_t rounds = 0;
  for (; rounds < kMaxRounds && !caught.load(std::memory_order_relaxed) &&
         std::chrono::steady_clock::now() - start < kMaxTime;
       ++rounds) {
    barrier.arriveAndWait();
    if (rounds % 2 == 1) {
      spin(static_cast<unsigned>(rounds / 2 % 16));
    }
    current ^= 1;
    replace(current);
    replaced.store(rounds + 1, std::memory_order_release);
    barrier.arriveAndWait();
  }
  stop.store(true, std::memory_order_relaxed);
  barrier.arriveAndWait();
  requester.join();
  if (usedReleased != 0 || used == 0) {
    std::fprintf(stderr, "of %llu requests in %llu rounds, %llu used a service a replacement released meanwhile\n",
                 static_cast<unsigned long long>(used), static_cast<unsigned long long>(rounds),
                 static_cast<unsigned long long>(usedReleased));
    std::_Exit(1);
  }
  std::_Exit(0);
}

// In a process of its own, so that a request that crashes on a released holder
// fails the test with the others.
TEST(PublishedServiceLitmus, ARequestNeverUsesAServiceThatAReplacementScanningAtOnceReleases) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runRounds(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace connector::testing
