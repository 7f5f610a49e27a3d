// A burst of waiting requests, once served and dropped, leaves no heap of its
// size behind: a waiting request's failure cell is part of its exported state,
// which goes with the request, and the library does not keep the storage of a
// queue that grew beyond a bounded size. Counted through this executable's
// operator new and delete, which every module of the process allocates
// through: the bytes of the blocks still allocated after the burst, against
// those before it.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

#include "RunningFramework.hpp"

namespace {

std::atomic<long> liveBytes{0};      // of the blocks allocated and not yet freed
std::atomic<long> anyAllocation{0};  // every block, to see that this operator new is the one in use

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  anyAllocation.fetch_add(1, std::memory_order_relaxed);
  liveBytes.fetch_add(static_cast<long>(::malloc_usable_size(block)), std::memory_order_relaxed);
  return block;
}

void deallocate(void* block) noexcept {
  if (block != nullptr) {
    liveBytes.fetch_sub(static_cast<long>(::malloc_usable_size(block)), std::memory_order_relaxed);
    std::free(block);
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { deallocate(block); }
void operator delete[](void* block) noexcept { deallocate(block); }
void operator delete(void* block, std::size_t) noexcept { deallocate(block); }
void operator delete[](void* block, std::size_t) noexcept { deallocate(block); }

namespace connector::testing {
namespace {

namespace rr = request_response;
using RegistryFuture = foundation::spf::Future<std::shared_ptr<rr::RequestResponseRegistry>>;

struct NoRegistry final : rr::detail::RequestResponseRegistryFactory {
  std::shared_ptr<rr::RequestResponseRegistry> createRegistry() override { return nullptr; }
};

// `waiters` requests wait, one installation serves them all, each is got, all
// are dropped, and the factory is cleared again. Returns how many were served.
long serveABurst(long waiters, const std::shared_ptr<NoRegistry>& factory) {
  long served = 0;
  {
    std::vector<RegistryFuture> futures;
    futures.reserve(static_cast<std::size_t>(waiters));
    for (long i = 0; i < waiters; ++i) {
      futures.push_back(rr::getRequestResponseRegistry());
    }
    rr::detail::setRequestResponseRegistryFactory(factory);
    for (RegistryFuture& future : futures) {
      future.get();
      ++served;
    }
  }
  rr::detail::setRequestResponseRegistryFactory(nullptr);
  return served;
}

TEST(WaitingBurst, ServedAndDroppedItLeavesNoHeapOfItsSize) {
  const long before = anyAllocation.load();
  ::operator delete(::operator new(1));
  if (anyAllocation.load() == before) {
    GTEST_SKIP() << "operator new is not this test's (valgrind replaces it): nothing can be counted";
  }
  RunningFramework framework;
  const auto factory = std::make_shared<NoRegistry>();
  ASSERT_EQ(serveABurst(10, factory), 10);  // the watcher is started, first-use allocations are made
  const long heldBefore = liveBytes.load();
  constexpr long kBurst = 200000;
  ASSERT_EQ(serveABurst(kBurst, factory), kBurst);
  const long kept = liveBytes.load() - heldBefore;
  // A failure cell kept per waiter would be at least 8 bytes each (1.6 MB), a
  // queue of the burst's size 24 bytes per waiter (4.8 MB), and even a bounded
  // cache of 16 384 cells 393 kB (24 bytes each, as malloc rounds them); the
  // burst keeps nothing of its own.
  EXPECT_LT(kept, 1L << 16) << "bytes still allocated after the burst: " << kept;
}

}  // namespace
}  // namespace connector::testing
