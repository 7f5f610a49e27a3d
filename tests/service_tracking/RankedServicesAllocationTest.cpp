// RankedServices under its owner's lock: every operation on the set (all but
// make) neither allocates nor frees, so nothing under the tracker's mutex can run
// out of memory or destroy an entry (whose reference may hold a service object).
// Counted through the tests' replacement of the global operator new and delete
// (every form; ReplacedOperatorNew.hpp), on the calling thread. Under valgrind, whose memcheck puts
// its own operator new in place of this one, the test skips.
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include <connector/us_common/RankedServices.hpp>

#include "ReplacedOperatorNew.hpp"
#include "RunningFramework.hpp"

namespace {

thread_local long allocations = 0;  // by this thread, through operator new
thread_local long frees = 0;        // by this thread, through operator delete

}  // namespace

namespace connector::testing::replaced_new {

bool failsAllocation(Form /*form*/, std::size_t /*size*/) {
  ++allocations;
  return false;
}

void freesBlock(void* block) noexcept {
  if (block != nullptr) {
    ++frees;
  }
}

}  // namespace connector::testing::replaced_new

namespace connector::testing {
namespace {

using Set = us_common::RankedServices<Widget>;
using Registration = cppmicroservices::ServiceRegistration<Widget>;

// Whether this program's operator new and delete are the ones that run.
bool countedHere() {
  const long allocated = allocations;
  const long freed = frees;
  ::operator delete(::operator new(16));
  return allocations == allocated + 1 && frees == freed + 1;
}

// The allocations and frees of `action` on this thread.
struct Heap {
  long allocated;
  long freed;
};
template <class Action>
Heap heapOf(Action&& action) {
  const long allocated = allocations;
  const long freed = frees;
  action();
  return Heap{allocations - allocated, frees - freed};
}

class RankedServicesAllocationTest : public WidgetServicesTest {};

TEST_F(RankedServicesAllocationTest, NothingButMakeAllocatesOrFrees) {
  if (!countedHere()) {
    GTEST_SKIP() << "another operator new runs (valgrind)";
  }
  constexpr int kServices = 64;
  std::vector<Registration> registrations;
  std::vector<Set::Node> made;
  registrations.reserve(kServices);
  made.reserve(kServices);
  for (int n = 0; n < kServices; ++n) {
    registrations.push_back(publish(n, n % 5));
    made.push_back(Set::make(registrations.back().GetReference()));
  }
  Registration unregistered = publish(kServices, 2);
  const cppmicroservices::ServiceReference<Widget> unregisteredReference = unregistered.GetReference();
  Set::Node unregisteredNode = Set::make(unregisteredReference);
  unregistered.Unregister();  // the set still holds it until its removal
  Set::Node duplicate = Set::make(registrations[3].GetReference());
  const cppmicroservices::ServiceReference<Widget> third = registrations[3].GetReference();
  const cppmicroservices::ServiceReference<Widget> tenth = registrations[10].GetReference();
  const cppmicroservices::ServiceReference<Widget> unknown = publish(kServices + 1, 0).GetReference();
  // What the operations hand back or find, looked at after the counting.
  Set::Node removed;
  Set::Node removedUnregistered;
  Set::Node removedUnknown;
  Set::Node taken;
  Set::Node all;
  bool found = false;
  bool retried = false;
  Set set;

  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"insert",
       [&] {
         for (Set::Node& node : made) {
           set.insert(node);
         }
         set.insert(unregisteredNode);
       }},
      {"insert a duplicate", [&] { set.insert(duplicate); }},
      {"rerank", [&] { set.rerank(third, 9); }},
      {"rerank an unknown service", [&] { set.rerank(unknown, 9); }},
      {"best, isBest and find",
       [&] {
         Set::Entry* const top = set.best();
         found = set.isBest(top) && set.find(top->stamp) == top;
       }},
      {"markUnavailable",
       [&] {
         set.markUnavailable(set.best());
         set.markUnavailable(set.best());
       }},
      {"rerank a marked entry", [&] { set.rerank(third, -1); }},
      {"retryAll", [&] { retried = set.retryAll(); }},
      {"remove", [&] { removed = set.remove(tenth); }},
      {"remove an unregistered service", [&] { removedUnregistered = set.remove(unregisteredReference); }},
      {"remove an unknown service", [&] { removedUnknown = set.remove(unknown); }},
      {"take", [&] { taken = set.take(set.best()); }},
      {"takeAll", [&] { all = set.takeAll(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Heap heap = heapOf(step.run);
    EXPECT_EQ(heap.allocated, 0);
    EXPECT_EQ(heap.freed, 0);
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(retried);
  EXPECT_EQ(duplicate.size(), 1U);
  EXPECT_EQ(removed.size(), 1U);
  EXPECT_EQ(removedUnregistered.size(), 1U);
  EXPECT_TRUE(removedUnknown.empty());
  EXPECT_EQ(taken.size(), 1U);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kServices - 2));
  EXPECT_TRUE(set.empty());
  const Heap destroyed = heapOf([&] { all = Set::Node(); });
  EXPECT_GE(destroyed.freed, 4 * (kServices - 2)) << "four tree nodes per entry, freed where the caller lets them go";
}

}  // namespace
}  // namespace connector::testing
