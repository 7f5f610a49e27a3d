// The layout of the exported shared state and of its handles, checked field by
// field at compile time. Part of <foundation/spf/Future.hpp>; include that.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <foundation/spf/Promise.hpp>

#pragma GCC visibility push(hidden)  // every module keeps its own copy: see Future.hpp

namespace foundation::spf {
namespace detail {

// The layout every module reads, field for field. A build whose state or handles
// differ from it fails here rather than corrupting another module's memory.
struct SharedFutureStateLayout {
  std::weak_ptr<void> weakThis;
  std::mutex mutex;
  std::condition_variable condition;
  void* result;
  void* continuation;
  std::int32_t status;
  bool futureReturned;
  bool valueReturned;
};

struct HandleLayout {
  std::shared_ptr<void> state;
  std::atomic<bool> valid;
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
struct SharedFutureStateLayoutCheck {
  // The layout does not depend on T: the cell is behind `result`.
  using State = SharedFutureState<std::shared_ptr<void>>;
  using Expected = SharedFutureStateLayout;
  static_assert(sizeof(State) == sizeof(Expected) && alignof(State) == alignof(Expected));
  static_assert(offsetof(State, mutex) == offsetof(Expected, mutex));
  static_assert(offsetof(State, condition) == offsetof(Expected, condition));
  static_assert(offsetof(State, result) == offsetof(Expected, result));
  static_assert(offsetof(State, continuation) == offsetof(Expected, continuation));
  static_assert(offsetof(State, status) == offsetof(Expected, status));
  static_assert(offsetof(State, futureReturned) == offsetof(Expected, futureReturned));
  static_assert(offsetof(State, valueReturned) == offsetof(Expected, valueReturned));
  static_assert(sizeof(std::unique_ptr<ContinuationBase<std::shared_ptr<void>>>) == sizeof(void*));

  static_assert(sizeof(Future<std::shared_ptr<void>>) == sizeof(HandleLayout));
  static_assert(offsetof(Future<std::shared_ptr<void>>, valid) == offsetof(HandleLayout, valid));
  static_assert(sizeof(Promise<std::shared_ptr<void>>) == sizeof(HandleLayout));
  static_assert(offsetof(Promise<std::shared_ptr<void>>, valid) == offsetof(HandleLayout, valid));
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace detail
}  // namespace foundation::spf

#pragma GCC visibility pop
