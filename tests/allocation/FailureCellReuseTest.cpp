// A waiting request holds a failure cell (the block its error would be stored in)
// from the moment it waits; a request that is served gives its cell back, and the
// next waiting request takes that one instead of allocating. So a steady flow of
// wait, serve, wait allocates no cell after the first. Counted through this
// executable's operator new, which every module of the process allocates
// through: the blocks of a cell's size made on the test's thread.
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

#include "RunningFramework.hpp"

namespace {

thread_local bool counting = false;
thread_local long cellSized = 0;     // blocks of a failure cell's size, while counting
std::atomic<long> anyAllocation{0};  // every block, to see that this operator new is the one in use

void* allocate(std::size_t size) {
  anyAllocation.fetch_add(1, std::memory_order_relaxed);
  if (counting && size == sizeof(std::exception_ptr)) {
    ++cellSized;
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace connector::testing {
namespace {

namespace rr = request_response;

struct NoRegistry final : rr::detail::RequestResponseRegistryFactory {
  std::shared_ptr<rr::RequestResponseRegistry> createRegistry() override { return nullptr; }
};

// The cell-sized blocks one waiting request, served, allocates on this thread.
long cellsOfAServedWait(const std::shared_ptr<NoRegistry>& factory) {
  cellSized = 0;
  counting = true;
  {
    auto future = rr::getRequestResponseRegistry();  // waits: no factory
    rr::detail::setRequestResponseRegistryFactory(factory);
    future.get();
    rr::detail::setRequestResponseRegistryFactory(nullptr);
  }
  counting = false;
  return cellSized;
}

TEST(FailureCells, AServedRequestGivesItsCellToTheNextWaitingOne) {
  const long before = anyAllocation.load();
  ::operator delete(::operator new(1));
  if (anyAllocation.load() == before) {
    GTEST_SKIP() << "operator new is not this test's (valgrind replaces it): nothing can be counted";
  }
  RunningFramework framework;
  const auto factory = std::make_shared<NoRegistry>();
  EXPECT_GE(cellsOfAServedWait(factory), 1) << "the first waiting request allocates its cell";
  for (int cycle = 2; cycle <= 4; ++cycle) {
    EXPECT_EQ(cellsOfAServedWait(factory), 0) << "cycle " << cycle << " takes the cell given back";
  }
}

}  // namespace
}  // namespace connector::testing
