// The stand-in framework running out of memory: what it allocates on the
// library's behalf is freed when an allocation fails. Built only against the
// stand-in (the real framework's own code is not this project's to test). The
// failures are injected through FailureInjection's operator new.
#include <malloc.h>

#include <cstddef>
#include <new>
#include <typeinfo>

#include <cppmicroservices/ServiceInterface.h>
#include <gtest/gtest.h>

#include "FailureInjection.hpp"

namespace connector::testing {
namespace {

using injection::armed;
using injection::counters;
using injection::failAt;
using injection::failFromThereOn;
using injection::injectionReachesOperatorNew;

// A type whose name does not fit a short string's own storage.
struct ATypeWhoseDemangledNameIsLongerThanAShortString {};

// The framework's demangling copies the demangler's buffer into a string; when
// that copy runs out of memory, the buffer must still be freed. (Counted with
// mallinfo2: the demangler allocates with malloc, which nothing here replaces.)
TEST(StandInAllocationFailure, DemanglingFreesItsBufferWhenTheCopyFails) {
  if (!injectionReachesOperatorNew()) {
    GTEST_SKIP() << "operator new is not this test's (valgrind replaces it): no failure can be injected";
  }
  const auto& type = typeid(ATypeWhoseDemangledNameIsLongerThanAShortString);
  ASSERT_GT(cppmicroservices::detail::GetDemangledName(type).size(), 40u);
  const std::size_t before = ::mallinfo2().uordblks;
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    counters->calls = 0;
    failAt = 1;
    failFromThereOn = true;
    armed = true;
    try {
      cppmicroservices::detail::GetDemangledName(type);
    } catch (const std::bad_alloc&) {
      ++refused;
    }
    armed = false;
  }
  const std::size_t after = ::mallinfo2().uordblks;
  EXPECT_EQ(refused, 1000);
  EXPECT_LT(after, before + 1000) << "each failed copy left its buffer allocated: " << (after - before) << " bytes";
}

}  // namespace
}  // namespace connector::testing
