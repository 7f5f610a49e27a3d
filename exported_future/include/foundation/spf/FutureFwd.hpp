// Forward declarations of the exported future types, and the status word their
// shared state carries. Include <foundation/spf/Future.hpp> to use them.
#pragma once

#include <cstdint>

#pragma GCC visibility push(hidden)  // every module keeps its own copy: see Future.hpp

namespace foundation::spf {

template <class T>
class Future;
template <class T>
class Promise;

namespace detail {

// The status word. Pending is the only one that changes; the others are final.
enum Status : std::int32_t {
  Pending = 0,
  Fulfilled = 1,
  Failed = 2,
  Cancelled = 3,
};

template <class T>
class SharedFutureState;
template <class T>
class ContinuationBase;
template <class T, class F, class R>
class Continuation;
struct SharedFutureStateLayoutCheck;
// Declared with its edition's name here (SharedFutureState.hpp says when the
// name changes), defined in SharedFutureState.hpp.
inline namespace edition5 {
template <class T>
class StateWithOwnCells;
}  // namespace edition5

}  // namespace detail
}  // namespace foundation::spf

#pragma GCC visibility pop
