// The published service's allocations, counted (and made to fail) through this
// program's replaced operator new (ReplacedOperatorNew.hpp): a request, a replace
// and a retire allocate nothing, so nothing the owner does under its lock can run
// out of memory; the one allocation is the spare, made before anything changes,
// so that running out of memory leaves the published service, and the requests
// using the replaced ones, as they were. Under valgrind, whose memcheck puts its
// own operator new in place of this one, the tests skip.
#include <atomic>
#include <memory>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include <connector/us_common/PublishedService.hpp>

#include "Latch.hpp"
#include "PublishedServiceOwner.hpp"
#include "ReplacedOperatorNew.hpp"

namespace {

thread_local long allocations = 0;          // by this thread, through operator new
thread_local bool failAllocations = false;  // this thread's operator new throws std::bad_alloc

}  // namespace

// Every allocation is counted, plain or aligned.
bool connector::testing::replaced_new::failsAllocation(Form, std::size_t) {
  ++allocations;
  return failAllocations;
}

namespace connector::testing {
namespace {

using us_common::Lookup;
using Published = us_common::PublishedService<Recorded>;
constexpr int kPoolSize = static_cast<int>(Published::poolSize);

// Whether this program's operator new is the one that runs.
bool countedHere() {
  const long before = allocations;
  ::operator delete(::operator new(16));
  return allocations == before + 1;
}

// The allocations of `action` on this thread.
template <class Action>
long allocationsOf(Action&& action) {
  const long before = allocations;
  action();
  return allocations - before;
}

// Every pooled holder in use: services 1..poolSize-1 replaced but used by
// requests, poolSize published.
void fillThePool(Owner<Published>& owner, Services& services, HeldRequests& users) {
  for (int n = 1; n < kPoolSize; ++n) {
    owner.install(services.make(n));
    users.enter(owner);
  }
  owner.install(services.make(kPoolSize));
}

TEST(PublishedServiceAllocation, ARequestAReplaceAndARetireAllocateNothing) {
  if (!countedHere()) {
    GTEST_SKIP() << "operator new is not this test's (valgrind replaces it)";
  }
  Services services(kPoolSize + 2);
  Owner<Published> owner;
  HeldRequests users;
  fillThePool(owner, services, users);
  ASSERT_TRUE(owner.needsSpare());
  const std::shared_ptr<Recorded> onTheHeap = services.make(kPoolSize + 1);
  Published::Spare spare;
  EXPECT_EQ(allocationsOf([&] { spare = Published::makeSpare(); }), 1);
  {
    Published::Retired old(owner.published);
    EXPECT_EQ(allocationsOf([&] {
                const connector::detail::MutexLock lock(owner.mutex);
                owner.published.replace(owner.mutex, onTheHeap, spare, old);
              }),
              0)
        << "the replace allocated under the owner's lock";
    users.enter(owner);  // the retire below hands it the release
  }
  EXPECT_EQ(allocationsOf([&] { owner.published.use([](Recorded&) {}); }), 0);
  EXPECT_EQ(allocationsOf([&] {
              Published::Retired old(owner.published);
              const connector::detail::MutexLock lock(owner.mutex);
              owner.published.clear(owner.mutex, old);
            }),
            0)
      << "the clear, or the retire of a holder a request uses, allocated";
}

// Running out of memory for the spare throws std::bad_alloc before anything
// changes: the published service and the replaced ones in use stay; with memory
// again, the same installation goes through.
TEST(PublishedServiceAllocation, NoMemoryForTheSpareChangesNothing) {
  if (!countedHere()) {
    GTEST_SKIP() << "operator new is not this test's (valgrind replaces it)";
  }
  Services services(kPoolSize + 1);
  Owner<Published> owner;
  HeldRequests users;
  fillThePool(owner, services, users);
  const std::shared_ptr<Recorded> next = services.make(kPoolSize + 1);
  failAllocations = true;
  bool threw = false;
  try {
    owner.install(next);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  failAllocations = false;
  EXPECT_TRUE(threw);
  EXPECT_EQ(owner.numberNow(), kPoolSize) << "the failed installation changed the service";
  for (int n = 1; n <= kPoolSize; ++n) {
    EXPECT_EQ(services.of(n).count.load(), 0) << "service " << n << " released";
  }
  EXPECT_TRUE(owner.needsSpare());
  owner.install(next);
  EXPECT_EQ(owner.numberNow(), kPoolSize + 1);
}

}  // namespace
}  // namespace connector::testing
