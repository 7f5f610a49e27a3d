// foundation::spf::detail::ContinuationBase<T> and Continuation<T, F, R>: the one
// continuation an exported shared state may hold, attached by then(). Part of
// <foundation/spf/Future.hpp>; include that.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <foundation/spf/FutureFwd.hpp>

#pragma GCC visibility push(hidden)  // every module keeps its own copy: see Future.hpp

namespace foundation::spf {
namespace detail {

// The base of every continuation attached to an spf state. The state uses it only
// through these two virtual operations, in this slot order.
template <class T>
class ContinuationBase {
 public:
  virtual ~ContinuationBase() = default;
  virtual void run(Future<T>& future) = 0;
};

template <class T, class F, class R>
class Continuation final : public ContinuationBase<T> {
 public:
  template <class G>
  Continuation(std::shared_ptr<SharedFutureState<R>> resultState, G&& callable)
      : func(std::forward<G>(callable)), state(std::move(resultState)) {}

  Future<R> getFuture() { return state->getFuture(); }

  // Resolves the result state with what the callable returned or threw.
  void run(Future<T>& future) override {
    try {
      if constexpr (std::is_void_v<R>) {
        func(future);
        state->setValue();
      } else {
        state->setValue(func(future));
      }
    } catch (...) {
      state->setException(std::current_exception());
    }
  }

 private:
  F func;
  std::shared_ptr<SharedFutureState<R>> state;  // released before func
};

}  // namespace detail
}  // namespace foundation::spf

#pragma GCC visibility pop
