// foundation::spf::Promise<T>: the producer's end of an exported shared state.
// Part of <foundation/spf/Future.hpp>; include that.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <foundation/spf/Future.hpp>
#include <foundation/spf/SharedFutureState.hpp>

#pragma GCC visibility push(hidden)  // every module keeps its own copy: see Future.hpp

namespace foundation::spf {

// foundation::spf::Promise<T>
//
// The producer's end. Creates the state, hands out its one future and resolves it
// once. Destroyed unresolved, it fails the state with "Promise destroyed before it
// provided a value.". A moved-from promise refuses every operation with "Promise
// state isn't valid!" and its destruction leaves the state alone.
template <class T>
class Promise {
 public:
  // Also makes the module's broken-promise error, if it was not made yet, so that
  // failing the state needs no memory but its cell (the error of its own that
  // abandon() makes gives way to that one without memory).
  Promise() : state((detail::brokenPromiseError(), detail::makeState<T>())), valid(true) {}
  Promise(Promise&& other) noexcept : state(std::move(other.state)), valid(other.valid.exchange(false)) {}
  // Abandons this promise's own state first, as its destruction would.
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      Promise previous(std::move(*this));
      state = std::move(other.state);
      valid = other.valid.exchange(false);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() {
    // A moved-from promise is the common case on the library's paths: it skips the
    // locked exchange.
    if (!valid.load(std::memory_order_relaxed) || !valid.exchange(false)) {
      return;
    }
    const std::shared_ptr<detail::SharedFutureState<T>> local = std::move(state);
    local->abandon();
  }

  // Promise::getFuture
  //
  // Throws "Promise state isn't valid!" when moved from and "Promise already
  // returned a future." on a second call.
  Future<T> getFuture() {
    checkValid();
    return state->getFuture();
  }

  // Promise::setValue
  //
  // Moves `value` into the state (the caller's object is left moved-from) and runs
  // an attached continuation on this thread. A cancelled state takes nothing and
  // leaves `value` untouched. Throws "Promise state isn't valid!" when moved from
  // and "Promise already resolved." when already resolved.
  template <class U = T>
  void setValue(std::enable_if_t<!std::is_void_v<U>, U>&& value) {
    checkValid();
    const std::shared_ptr<detail::SharedFutureState<T>> keep = state;
    keep->setValue(std::move(value));
  }

  template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
  void setValue() {
    checkValid();
    const std::shared_ptr<detail::SharedFutureState<T>> keep = state;
    keep->setValue();
  }

  // Promise::setException
  //
  // Resolves the state with the exception being handled; call it from a catch
  // block. Called with no exception being handled, it stores an empty
  // std::exception_ptr, and get() then throws std::bad_exception. Errors as setValue.
  void setException() { setException(std::current_exception()); }

  // As setException(), with `error` (empty: std::bad_exception). Allocates a
  // cell for it.
  void setException(const std::exception_ptr& error) {
    checkValid();
    const std::shared_ptr<detail::SharedFutureState<T>> keep = state;
    if (!error) {
      keep->setException(std::make_exception_ptr(std::bad_exception()));
      return;
    }
    keep->setException(error);
  }

 protected:
  // A promise of `made`, a new pending state whose future was not handed out
  // (detail::PromiseWithCells). Takes the broken-promise error's making from
  // the caller, which makes it before the state.
  explicit Promise(std::shared_ptr<detail::SharedFutureState<T>>&& made) noexcept
      : state(std::move(made)), valid(true) {}

  // What the destructor would abandon: the state of a valid promise, which is
  // no longer valid; null otherwise.
  std::shared_ptr<detail::SharedFutureState<T>> takeToAbandon() noexcept {
    if (!valid.load(std::memory_order_relaxed) || !valid.exchange(false)) {
      return nullptr;
    }
    return std::move(state);
  }

  // The state, shared for the length of a resolution (which may destroy this
  // promise); throws "Promise state isn't valid!" when moved from.
  std::shared_ptr<detail::SharedFutureState<T>> stateToResolve() const {
    checkValid();
    return state;
  }

 private:
  friend struct detail::SharedFutureStateLayoutCheck;

  void checkValid() const {
    if (!valid.load()) {
      throw std::runtime_error("Promise state isn't valid!");
    }
  }

  std::shared_ptr<detail::SharedFutureState<T>> state;
  std::atomic<bool> valid;
};

namespace detail {
inline namespace edition5 {

// A promise whose state (of type S: StateWithFailureCell<T> or
// StateWithOwnCells<T>) holds the cell for its error itself, in the state's
// one allocation: failing it needs no memory (setException stores the error in
// that cell; its destruction unresolved stores there a broken-promise error of
// the state's own, or the module's shared one without memory), and its state
// leaves nothing behind when it goes. Every module sees the same state as a
// plain promise's. Its operations, errors and threads are Promise's.
//
// It knows its state's type by construction: its constructor makes the state,
// and the Promise it is made of is private, so no other state can be put in.
template <class T, class S>
class PromiseWithCells : private Promise<T> {
 public:
  PromiseWithCells(PromiseWithCells&& other) noexcept = default;
  // Abandons this promise's own state first, as its destruction would.
  PromiseWithCells& operator=(PromiseWithCells&& other) noexcept {
    if (this != &other) {
      PromiseWithCells previous(std::move(*this));
      Promise<T>::operator=(std::move(other));  // abandons nothing: this one is moved from
    }
    return *this;
  }
  PromiseWithCells(const PromiseWithCells&) = delete;
  PromiseWithCells& operator=(const PromiseWithCells&) = delete;
  // As Promise's: abandons an unresolved state, into its own cell.
  ~PromiseWithCells() {
    if (const std::shared_ptr<SharedFutureState<T>> local = this->takeToAbandon()) {
      static_cast<S&>(*local).abandonInOwnCell();
    }
  }

  using Promise<T>::getFuture;

  // Promise::setException, the error stored in the state's own cell.
  void setException() { setException(std::current_exception()); }
  void setException(const std::exception_ptr& error) {
    const std::shared_ptr<SharedFutureState<T>> keep = stateToResolve();
    if (!error) {
      static_cast<S&>(*keep).setExceptionInOwnCell(std::make_exception_ptr(std::bad_exception()));
      return;
    }
    static_cast<S&>(*keep).setExceptionInOwnCell(error);
  }

 protected:
  // A promise of `made`; takes the broken-promise error's making from the
  // caller, as Promise's.
  explicit PromiseWithCells(std::shared_ptr<S>&& made) noexcept : Promise<T>(std::move(made)) {}

  // The state, shared for the length of a resolution (Promise's); it is an S.
  using Promise<T>::stateToResolve;

  void setPlainValue() { Promise<T>::setValue(); }
};

// A promise whose state holds the cell for its error itself
// (StateWithFailureCell). Its value goes to a cell of its own, as a plain
// promise's. Throws std::bad_alloc, before anything was made, without memory.
template <class T>
class PromiseWithFailureCell final : public PromiseWithCells<T, StateWithFailureCell<T>> {
 public:
  PromiseWithFailureCell()
      : PromiseWithCells<T, StateWithFailureCell<T>>((brokenPromiseError(), makeStateWithFailureCell<T>())) {}

  template <class U = T>
  void setValue(std::enable_if_t<!std::is_void_v<U>, U>&& value) {
    const std::shared_ptr<SharedFutureState<T>> keep = this->stateToResolve();
    keep->setValue(std::move(value));
  }

  template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
  void setValue() {
    this->setPlainValue();
  }
};

// A promise whose state holds the cells for its error and for its value itself
// (StateWithOwnCells): fulfilling it allocates nothing, the value moved
// into the state's own cell. Throws std::bad_alloc, before anything was made,
// without memory.
template <class T>
class PromiseWithOwnCells final : public PromiseWithCells<T, StateWithOwnCells<T>> {
 public:
  PromiseWithOwnCells()
      : PromiseWithCells<T, StateWithOwnCells<T>>((brokenPromiseError(), makeStateWithOwnCells<T>())) {}

  // Promise::setValue, the value moved into the state's own cell.
  template <class U = T>
  void setValue(std::enable_if_t<!std::is_void_v<U>, U>&& value) {
    const std::shared_ptr<SharedFutureState<T>> keep = this->stateToResolve();
    static_cast<StateWithOwnCells<T>&>(*keep).setValueInOwnCell(std::move(value));
  }

  template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
  void setValue() {
    this->setPlainValue();
  }
};

}  // namespace edition5
}  // namespace detail
}  // namespace foundation::spf

#pragma GCC visibility pop

// The first place where the state and both handles are complete.
#include <foundation/spf/Layout.hpp>
