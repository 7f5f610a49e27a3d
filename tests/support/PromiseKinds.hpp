// The exported promise's kinds, behind one producer interface, so that one table
// of cases runs against each: a plain promise, one whose state holds its failure
// cell (detail::PromiseWithFailureCell), and one whose state holds its failure and
// value cells (detail::PromiseWithOwnCells, the value moved in place).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <foundation/spf/Future.hpp>

// Hidden, as the exported future's own types are, which Producer holds.
#pragma GCC visibility push(hidden)

namespace connector::testing {

enum class PromiseKind { Plain, OwnFailureCell, OwnCells };

inline const char* nameOf(PromiseKind kind) {
  switch (kind) {
    case PromiseKind::Plain:
      return "plain";
    case PromiseKind::OwnFailureCell:
      return "own failure cell";
    case PromiseKind::OwnCells:
      return "own cells";
  }
  return "?";
}

// The producer end of one promise of `kind`; destroy() destroys the promise.
template <class V>
class Producer {
 public:
  explicit Producer(PromiseKind kind) {
    using foundation::spf::Promise;
    namespace detail = foundation::spf::detail;
    switch (kind) {
      case PromiseKind::Plain:
        bind(std::make_shared<Promise<V>>());
        break;
      case PromiseKind::OwnFailureCell:
        bind(std::make_shared<detail::PromiseWithFailureCell<V>>());
        break;
      case PromiseKind::OwnCells:
        bind(std::make_shared<detail::PromiseWithOwnCells<V>>());
        break;
    }
  }
  foundation::spf::Future<V> getFuture() const { return getFutureStep(); }
  void setValue(V value) const { setValueStep(std::move(value)); }
  void setException() const { setHandledStep(); }  // the exception being handled
  void setException(const std::exception_ptr& error) const { setErrorStep(error); }
  void destroy() { held.reset(); }

 private:
  template <class P>
  void bind(std::shared_ptr<P> promise) {
    P* const raw = promise.get();
    held = std::move(promise);
    getFutureStep = [raw] { return raw->getFuture(); };
    setValueStep = [raw](V value) { raw->setValue(std::move(value)); };
    setHandledStep = [raw] { raw->setException(); };
    setErrorStep = [raw](const std::exception_ptr& error) { raw->setException(error); };
  }

  std::shared_ptr<void> held;
  std::function<foundation::spf::Future<V>()> getFutureStep;
  std::function<void(V)> setValueStep;
  std::function<void()> setHandledStep;
  std::function<void(const std::exception_ptr&)> setErrorStep;
};

}  // namespace connector::testing

#pragma GCC visibility pop
