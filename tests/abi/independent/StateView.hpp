// An independent view of the exported future's shared state and handles, written
// from the contract between modules alone (the state's fields in their order
// after its std::enable_shared_from_this base, the handles' two fields), with
// nothing of foundation/spf/ included: what a module built from another
// implementation of the contract sees of a state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace connector::testing::independent {

struct StateView {
  std::weak_ptr<void> weakThis;  // the enable_shared_from_this base
  std::mutex mutex;              // guards every field below
  std::condition_variable condition;
  void* result;
  void* continuation;
  std::int32_t status;  // 0 Pending, 1 Fulfilled, 2 Failed, 3 Cancelled
  bool futureReturned;
  bool valueReturned;
};

struct HandleView {
  std::shared_ptr<StateView> state;
  std::atomic<bool> valid;
};

}  // namespace connector::testing::independent
