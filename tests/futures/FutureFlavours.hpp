// The two future implementations share one design. Each flavour here adapts the
// few operations whose signatures differ, so one behavioural suite runs over both:
// TYPED_TEST_SUITE(Suite, Flavours, ByIndex).
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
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

// Every typed suite of the futures runs over both flavours.
using Flavours = ::testing::Types<InternalFutures, ExportedFutures>;

// Names by index, which ctest turns into the flavour's type name (and which keeps
// the macro's variadic argument non-empty for -Wpedantic).
struct ByIndex {
  template <class T>
  static std::string GetName(int index) {
    return std::to_string(index);
  }
};

}  // namespace connector::testing
