// The two future implementations share one design. Each flavour here adapts the
// few operations whose signatures differ, so one behavioural suite runs over both.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <connector/detail/Promise.hpp>
#include <foundation/spf/Future.hpp>

namespace connector::testing {

struct InternalFutures {
  template <class T>
  using Promise = connector::detail::Promise<T>;
  template <class T>
  using Future = connector::detail::Future<T>;
  template <class T>
  using State = connector::detail::SharedFutureState<T>;

  template <class T, class V>
  static void setValue(Promise<T>& promise, V value) {
    promise.setValue(value);
  }
  template <class T>
  static void setValue(Promise<T>& promise) {
    promise.setValue();
  }
  template <class T>
  static void setError(Promise<T>& promise, const std::exception_ptr& error) {
    promise.setException(error);
  }
};

struct ExportedFutures {
  template <class T>
  using Promise = foundation::spf::Promise<T>;
  template <class T>
  using Future = foundation::spf::Future<T>;
  template <class T>
  using State = foundation::spf::detail::SharedFutureState<T>;

  template <class T, class V>
  static void setValue(Promise<T>& promise, V value) {
    promise.setValue(std::move(value));
  }
  template <class T>
  static void setValue(Promise<T>& promise) {
    promise.setValue();
  }
  template <class T>
  static void setError(Promise<T>& promise, const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (...) {
      promise.setException();
    }
  }
};

}  // namespace connector::testing
