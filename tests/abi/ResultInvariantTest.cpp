// The exported state's `result` as the contract states it: null while the state
// is Pending or Cancelled, a cell once it is Fulfilled or Failed. Read under the
// state's lock by two modules of their own, one built from the frozen first
// header (abi_spf_original) and one from an independent view of the contract
// (abi_spf_independent), at every status of every kind of state today's header
// and the library make. And the other direction: today's steps resolve a state
// another module made, whatever that module left in `result` while Pending.
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/spf/Future.hpp>

#include "Expect.hpp"
#include "FieldsSeen.hpp"
#include "NumberedRegistry.hpp"
#include "OriginalSpf.hpp"
#include "PromiseKinds.hpp"
#include "RunningFramework.hpp"

namespace connector::testing {
namespace {

using foundation::spf::Future;
using original::Registry;
using original::Value;
namespace detail = foundation::spf::detail;
namespace rr = request_response;

enum Status : std::int32_t { Pending = 0, Fulfilled = 1, Failed = 2, Cancelled = 3 };

// Both foreign modules' reading of `future`'s state: each sees `status` and a
// `result` that keeps the contract.
template <class T>
void expectAsStated(Future<T>& future, std::int32_t status) {
  FieldsSeen byOriginal;
  if constexpr (std::is_same_v<T, Value>) {
    byOriginal = original::fieldsOf(future);
  } else {
    byOriginal = original::fieldsOfRegistry(future);
  }
  const FieldsSeen byIndependent = independent::fieldsOf(&future);
  for (const auto& [who, seen] :
       {std::pair{"the original module", byOriginal}, std::pair{"the independent module", byIndependent}}) {
    EXPECT_EQ(seen.status, status) << who;
    EXPECT_EQ(resultBreaksTheContract(seen), "") << who;
  }
}

// Every kind of promise today's header makes, and then()'s result state, at
// every status their steps reach; each status is looked at as soon as it is
// reached, and once more after a step that must not change it.
TEST(ResultAsStated, EveryKindOfPromiseAtEveryStatus) {
  struct Resolution {
    const char* what;
    std::function<void(Producer<Value>&)> resolve;
    std::int32_t status;
  };
  const std::vector<Resolution> resolutions = {
      {"setValue", [](Producer<Value>& promise) { promise.setValue(std::make_shared<int>(1)); }, Fulfilled},
      {"setException",
       [](Producer<Value>& promise) { promise.setException(std::make_exception_ptr(std::runtime_error("no"))); },
       Failed},
      {"setException, handling nothing", [](Producer<Value>& promise) { promise.setException(); }, Failed},
      {"destroyed unresolved", [](Producer<Value>& promise) { promise.destroy(); }, Failed},
  };
  for (const PromiseKind kind : {PromiseKind::Plain, PromiseKind::OwnFailureCell, PromiseKind::OwnCells}) {
    for (const Resolution& resolution : resolutions) {
      for (const bool continued : {false, true}) {
        SCOPED_TRACE(std::string(nameOf(kind)) + ", " + resolution.what + (continued ? ", then()'s result" : ""));
        Producer<Value> promise(kind);
        Future<Value> future = promise.getFuture();
        if (!continued) {
          expectAsStated(future, Pending);
          resolution.resolve(promise);
          expectAsStated(future, resolution.status);
          continue;
        }
        Future<Value> next = future.then([](Future<Value>& resolved) { return resolved.get(); });
        expectAsStated(next, Pending);
        resolution.resolve(promise);
        expectAsStated(next, resolution.status);  // the continuation returned the value or threw the error
      }
    }
  }
}

// States born resolved, and states cancelled (no promise of today's header
// cancels: the state's own step does), of each kind of state.
TEST(ResultAsStated, BornReadyAndCancelledStates) {
  Future<Value> ready = foundation::spf::makeReadyFuture(std::make_shared<int>(2));
  expectAsStated(ready, Fulfilled);
  EXPECT_EQ(*ready.get(), 2);
  expectAsStated(ready, Fulfilled);  // moved out of, still the cell

  struct Kind {
    const char* what;
    std::function<std::shared_ptr<detail::SharedFutureState<Value>>()> make;
  };
  const std::vector<Kind> kinds = {
      {"plain", [] { return detail::makeState<Value>(); }},
      {"own failure cell", [] { return detail::makeStateWithFailureCell<Value>(); }},
      {"own cells", [] { return detail::makeStateWithOwnCells<Value>(); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    const std::shared_ptr<detail::SharedFutureState<Value>> state = kind.make();
    Future<Value> future = state->getFuture();
    expectAsStated(future, Pending);
    state->cancel();
    expectAsStated(future, Cancelled);
    state->setException(std::make_exception_ptr(std::runtime_error("too late")));
    state->abandon();
    expectAsStated(future, Cancelled);
  }
  for (const bool ownCells : {false, true}) {  // the own steps of the states that have cells
    SCOPED_TRACE(ownCells ? "own cells, their own steps" : "own failure cell, its own steps");
    const auto cancelled = [ownCells]() -> std::shared_ptr<detail::SharedFutureState<Value>> {
      if (ownCells) {
        auto state = detail::makeStateWithOwnCells<Value>();
        state->cancel();
        state->setExceptionInOwnCell(std::make_exception_ptr(std::runtime_error("too late")));
        state->abandonInOwnCell();
        state->setValueInOwnCell(std::make_shared<int>(3));
        return state;
      }
      auto state = detail::makeStateWithFailureCell<Value>();
      state->cancel();
      state->setExceptionInOwnCell(std::make_exception_ptr(std::runtime_error("too late")));
      state->abandonInOwnCell();
      return state;
    }();
    Future<Value> future = cancelled->getFuture();
    expectAsStated(future, Cancelled);
  }
}

class Factory final : public rr::detail::RequestResponseRegistryFactory {
 public:
  std::shared_ptr<rr::RequestResponseRegistry> createRegistry() override {
    return std::make_shared<NumberedRegistry>(1);
  }
};

class RefusingFactory final : public rr::detail::RequestResponseRegistryFactory {
 public:
  std::shared_ptr<rr::RequestResponseRegistry> createRegistry() override {
    throw std::runtime_error("no registry today");
  }
};

// Every state the library hands out: ready requests served or refused, and
// waiting requests while they wait and once served, refused or failed by
// clearing the factory.
TEST(ResultAsStated, TheLibrarysStates) {
  RunningFramework framework;
  {
    SCOPED_TRACE("ready, served");
    rr::detail::setRequestResponseRegistryFactory(std::make_shared<Factory>());
    Future<Registry> future = rr::getRequestResponseRegistry();
    expectAsStated(future, Fulfilled);
  }
  {
    SCOPED_TRACE("ready, refused");
    rr::detail::setRequestResponseRegistryFactory(std::make_shared<RefusingFactory>());
    Future<Registry> future = rr::getRequestResponseRegistry();
    expectAsStated(future, Failed);
  }
  struct Answer {
    const char* what;
    std::shared_ptr<rr::detail::RequestResponseRegistryFactory> factory;
    std::int32_t status;
  };
  const std::vector<Answer> answers = {
      {"waiting, served", std::make_shared<Factory>(), Fulfilled},
      {"waiting, refused", std::make_shared<RefusingFactory>(), Failed},
      {"waiting, failed by clearing the factory", nullptr, Failed},
  };
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.what);
    rr::detail::setRequestResponseRegistryFactory(nullptr);
    Future<Registry> future = rr::getRequestResponseRegistry();
    expectAsStated(future, Pending);
    rr::detail::setRequestResponseRegistryFactory(answer.factory);
    expectAsStated(future, answer.status);
  }
  rr::detail::setRequestResponseRegistryFactory(nullptr);
}

// Today's base steps resolve a state the original module made, whatever was
// left in its `result` while Pending (nothing, as the original steps leave it,
// or a pointer into the state's own storage, as an earlier edition's state with
// its own cell left it): the outcome goes to a new cell, the pointer left
// there is neither read nor freed, and the original code frees the new cell
// when the state goes (memcheck and AddressSanitizer see any other free).
TEST(ResultAsStated, TodaysStepsOnAStateAnotherModuleMade) {
  using State = detail::SharedFutureState<Value>;
  struct Step {
    const char* what;
    std::function<void(State&)> resolve;
    std::int32_t status;
    std::string outcome;
  };
  const std::vector<Step> steps = {
      {"setValue", [](State& state) { state.setValue(std::make_shared<int>(9)); }, Fulfilled, "value 9"},
      {"setException", [](State& state) { state.setException(std::make_exception_ptr(std::runtime_error("no"))); },
       Failed, "error: no"},
      {"setException with a cell",
       [](State& state) {
         state.setException(std::make_unique<std::exception_ptr>(std::make_exception_ptr(std::runtime_error("cell"))));
       },
       Failed, "error: cell"},
      {"abandon", [](State& state) { state.abandon(); }, Failed,
       "error: Promise destroyed before it provided a value."},
  };
  for (const bool leftSomething : {false, true}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.what) + (leftSomething ? ", a pointer left in `result`" : ""));
      std::exception_ptr leftCell;  // what the pointer left there points at: must stay untouched
      const int promise = original::makePromise();
      Future<Value> future = original::takeFuture(promise);
      if (leftSomething) {
        independent::leaveInResult(&future, &leftCell);
      }
      step.resolve(*static_cast<State*>(independent::stateOf(&future)));
      const FieldsSeen seen = independent::fieldsOf(&future);
      EXPECT_EQ(seen.status, step.status);
      EXPECT_TRUE(seen.resultSet);
      EXPECT_NE(seen.result, static_cast<const void*>(&leftCell)) << "the step stored into what was left there";
      std::string outcome;
      try {
        outcome = "value " + std::to_string(*future.get());
      } catch (const std::exception& error) {
        outcome = std::string("error: ") + error.what();
      }
      EXPECT_EQ(outcome, step.outcome);
      EXPECT_FALSE(leftCell) << "the step wrote into the cell the pointer left there points at";
      original::drop(promise);  // resolved: its destruction leaves the state alone
      original::release(std::move(future));
    }
  }
}

}  // namespace
}  // namespace connector::testing
