// The exported future running out of memory in code of its own: the module's
// broken-promise error, made the first time a promise or a continuation needs
// it, is not made of the std::bad_alloc that stopped its making. The failures
// are injected through FailureInjection's operator new. The error is made once
// per process, so this program holds this one test.
#include <memory>
#include <new>

#include <gtest/gtest.h>
#include <foundation/spf/Future.hpp>

#include "Expect.hpp"
#include "FailureInjection.hpp"

namespace connector::testing {
namespace {

using injection::armed;
using injection::counters;
using injection::failAt;
using injection::failFromThereOn;
using injection::injectionReachesOperatorNew;
using Value = std::shared_ptr<int>;

// A promise made when its message could not be allocated either fails (before
// anything is made) or works; a promise abandoned afterwards fails with the
// broken promise's own error.
TEST(ExportedFutureAllocationFailure, TheBrokenPromiseErrorIsNotTheMemoryThatRanOut) {
  if (!injectionReachesOperatorNew()) {
    GTEST_SKIP() << "operator new is not this test's (valgrind replaces it): no failure can be injected";
  }
  counters->calls = 0;
  counters->failures = 0;
  failAt = 1;  // the first allocation: the error's message, made by the first promise
  failFromThereOn = false;
  armed = true;
  try {
    const foundation::spf::Promise<Value> first;
  } catch (const std::bad_alloc&) {
  }
  armed = false;
  ASSERT_EQ(counters->failures.load(), 1) << "the promise allocated nothing";

  auto abandoned = std::make_unique<foundation::spf::Promise<Value>>();
  foundation::spf::Future<Value> future = abandoned->getFuture();
  abandoned.reset();
  EXPECT_EQ(runtimeErrorOf([&] { future.get(); }), "Promise destroyed before it provided a value.");
}

}  // namespace
}  // namespace connector::testing
