// Forward declarations of the library-internal future types, and the status word
// their shared state carries. Include <connector/detail/Future.hpp> or
// <connector/detail/Promise.hpp> to use them.
#pragma once

#include <cstdint>

namespace connector::detail {

// The outcome of a shared state. Pending is the only status that changes:
//
//            setValue              setException, abandon
//   Fulfilled <-------- Pending --------------------------> Failed
//                          |
//                          | cancel
//                          v
//                      Cancelled
//
// Fulfilled, Failed and Cancelled are final.
enum class Status : std::int32_t {
  Pending = 0,
  Fulfilled = 1,
  Failed = 2,
  Cancelled = 3,
};

template <class T>
class SharedFutureState;
template <class T>
class Future;
template <class T>
class Promise;
template <class T>
class ContinuationBase;
template <class T, class F, class R>
class Continuation;
template <class T, class F>
class DetachedContinuation;

}  // namespace connector::detail
