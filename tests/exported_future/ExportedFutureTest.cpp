// What the exported future does beyond the shared design: it moves values in,
// captures the exception being handled, and a promise may make a state that
// holds its own failure cell, or its failure and value cells (as the states
// born ready and then()'s result states do).
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <foundation/spf/Future.hpp>

#include "Expect.hpp"
#include "PromiseKinds.hpp"
#include "Sleeping.hpp"

namespace foundation::spf {
namespace {

using connector::testing::currentThreadId;
using connector::testing::errorOf;
using connector::testing::Gate;
using connector::testing::runOnAnotherThread;
using connector::testing::runtimeErrorOf;
using connector::testing::waitUntilSleeping;
using Value = std::shared_ptr<int>;

TEST(ExportedPromise, SetValueMovesTheValueIn) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  auto value = std::make_shared<int>(9);
  const int* address = value.get();
  promise.setValue(std::move(value));
  EXPECT_EQ(value, nullptr) << "the caller's pointer must be left empty";
  EXPECT_EQ(future.get().get(), address);
}

TEST(ExportedPromise, SetExceptionStoresTheExceptionBeingHandled) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  try {
    throw std::invalid_argument("bad request");
  } catch (...) {
    promise.setException();
  }
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { future.get(); }), "bad request");
}

TEST(ExportedPromise, SetExceptionWithNothingBeingHandledStoresBadException) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  promise.setException();
  EXPECT_THROW(future.get(), std::bad_exception);
}

// Both forms of setException refuse a moved-from promise and a resolved one,
// which keeps its first outcome.
TEST(ExportedPromise, SetExceptionRefusals) {
  const std::vector<std::pair<const char*, std::function<void(Promise<Value>&)>>> forms = {
      {"setException()",
       [](Promise<Value>& promise) {
         try {
           throw std::logic_error("late");
         } catch (...) {
           promise.setException();
         }
       }},
      {"setException(error)",
       [](Promise<Value>& promise) { promise.setException(std::make_exception_ptr(std::logic_error("late"))); }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.first);
    const std::function<void(Promise<Value>&)>& setException = form.second;
    Promise<Value> promise;
    Promise<Value> moved(std::move(promise));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from promise is under test
    EXPECT_EQ(runtimeErrorOf([&] { setException(promise); }), "Promise state isn't valid!");
    auto future = moved.getFuture();
    moved.setValue(std::make_shared<int>(1));
    EXPECT_EQ(runtimeErrorOf([&] { setException(moved); }), "Promise already resolved.");
    EXPECT_EQ(*future.get(), 1);
  }
}

// An error whose living copies are counted, to see that a state releases the
// error it held when it goes, once.
std::atomic<int> liveErrors{0};
class CountedError final : public std::runtime_error {
 public:
  explicit CountedError(const char* what) : std::runtime_error(what) { ++liveErrors; }
  CountedError(const CountedError& other) : std::runtime_error(other) { ++liveErrors; }
  CountedError& operator=(const CountedError&) = delete;
  ~CountedError() override { --liveErrors; }
};

std::string outcomeOf(Future<Value>& future) {
  try {
    return "value " + std::to_string(*future.get());
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

using Kind = connector::testing::PromiseKind;
using ValueProducer = connector::testing::Producer<Value>;
using connector::testing::nameOf;

// A promise whose state holds its own failure cell, or its own failure and
// value cells, answers every consumer as a plain promise does, whichever way it
// is resolved and whenever the consumer looks: get() after the resolution,
// then() attached before it and after it. Once the last reference goes, the
// state has released the value or the error it held (and freed no cell it did
// not allocate: memcheck and AddressSanitizer see that).
TEST(ExportedPromiseWithFailureCell, AnswersAsAPlainPromise) {
  struct Resolution {
    const char* what;
    std::function<void(ValueProducer&)> resolve;
    std::string outcome;
  };
  const std::vector<Resolution> resolutions = {
      {"setValue", [](ValueProducer& promise) { promise.setValue(std::make_shared<int>(3)); }, "value 3"},
      {"setException, handling an error",
       [](ValueProducer& promise) {
         try {
           throw CountedError("no luck");
         } catch (...) {
           promise.setException();
         }
       },
       "error: no luck"},
      {"setException, handling nothing", [](ValueProducer& promise) { promise.setException(); },
       "error: std::bad_exception"},
      {"setException with an error",
       [](ValueProducer& promise) { promise.setException(std::make_exception_ptr(CountedError("given"))); },
       "error: given"},
      {"setException with an empty pointer", [](ValueProducer& promise) { promise.setException(std::exception_ptr()); },
       "error: std::bad_exception"},
      {"destroyed unresolved", [](ValueProducer& promise) { promise.destroy(); },
       "error: Promise destroyed before it provided a value."},
  };
  enum class Consumer { Get, ThenBefore, ThenAfter };
  for (const Kind kind : {Kind::Plain, Kind::OwnFailureCell, Kind::OwnCells}) {
    for (const Resolution& resolution : resolutions) {
      for (const Consumer consumer : {Consumer::Get, Consumer::ThenBefore, Consumer::ThenAfter}) {
        SCOPED_TRACE(std::string(nameOf(kind)) + ", " + resolution.what +
                     (consumer == Consumer::Get          ? ", get()"
                      : consumer == Consumer::ThenBefore ? ", then() before"
                                                         : ", then() after"));
        std::string seen = "nothing";
        {
          ValueProducer promise(kind);
          Future<Value> future = promise.getFuture();
          auto look = [&seen](Future<Value>& resolved) { seen = outcomeOf(resolved); };
          if (consumer == Consumer::ThenBefore) {
            future.then(look);
          }
          resolution.resolve(promise);
          if (consumer == Consumer::Get) {
            seen = outcomeOf(future);
          } else if (consumer == Consumer::ThenAfter) {
            future.then(look);
          }
        }
        EXPECT_EQ(seen, resolution.outcome);
        EXPECT_EQ(liveErrors.load(), 0) << "the state kept its error, or released it twice";
      }
    }
  }
}

// A promise of each kind destroyed unresolved fails its state with an error
// object of its own, as std::promise does: changing one changes no other.
TEST(ExportedPromiseWithFailureCell, EachBrokenPromiseHasAnErrorOfItsOwn) {
  const auto errorOf = [](Future<Value>& future) {
    try {
      future.get();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  for (const Kind kind : {Kind::Plain, Kind::OwnFailureCell, Kind::OwnCells}) {
    SCOPED_TRACE(nameOf(kind));
    std::vector<std::exception_ptr> errors;
    for (int i = 0; i < 2; ++i) {
      ValueProducer promise(kind);
      Future<Value> future = promise.getFuture();
      promise.destroy();
      errors.push_back(errorOf(future));
    }
    ASSERT_TRUE(errors[0] && errors[1]);
    EXPECT_FALSE(errors[0] == errors[1]) << "two broken promises share one error object";
    try {
      std::rethrow_exception(errors[0]);
    } catch (std::runtime_error& error) {
      error = std::runtime_error("changed by a consumer");
    }
    EXPECT_EQ(runtimeErrorOf([&] { std::rethrow_exception(errors[1]); }),
              "Promise destroyed before it provided a value.");
  }
}

// The base state's steps on a state with its own cell (as a module that holds
// it as a plain state takes them): a producer's cell handed over, a
// cancellation, and a resolution refused after one. The outcome goes to a cell
// of its own, which the state frees.
TEST(ExportedPromiseWithFailureCell, BaseStepsStoreACellOfTheirOwn) {
  using State = detail::SharedFutureState<Value>;
  struct Case {
    const char* what;
    std::function<void(State&)> steps;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"setException with a cell the producer made",
       [](State& state) {
         auto cell = std::make_unique<std::exception_ptr>(std::make_exception_ptr(CountedError("handed over")));
         state.setException(std::move(cell));
       },
       "error: handed over"},
      {"setException with an error",
       [](State& state) { state.setException(std::make_exception_ptr(CountedError("given"))); }, "error: given"},
      {"abandon", [](State& state) { state.abandon(); }, "error: Promise destroyed before it provided a value."},
      {"cancel, then setException and abandon",
       [](State& state) {
         state.cancel();
         state.setException(std::make_exception_ptr(CountedError("too late")));
         state.abandon();
       },
       "error: Future has been cancelled."},
      {"setValue, then abandon",
       [](State& state) {
         state.setValue(std::make_shared<int>(4));
         state.abandon();
       },
       "value 4"},
  };
  for (const bool valueCellToo : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(valueCellToo ? "own cells, " : "own failure cell, ") + c.what);
      std::string seen;
      {
        const std::shared_ptr<State> state = valueCellToo
                                                 ? std::shared_ptr<State>(detail::makeStateWithOwnCells<Value>())
                                                 : std::shared_ptr<State>(detail::makeStateWithFailureCell<Value>());
        Future<Value> future = state->getFuture();
        c.steps(*state);
        seen = outcomeOf(future);
      }
      EXPECT_EQ(seen, c.outcome);
      EXPECT_EQ(liveErrors.load(), 0) << "the state kept its error, or released it twice";
    }
  }
}

TEST(ExportedPromiseWithFailureCell, ReleasesItsValueWhenItGoes) {
  auto value = std::make_shared<int>(6);
  const std::weak_ptr<int> watch = value;
  {
    detail::PromiseWithFailureCell<Value> promise;
    Future<Value> future = promise.getFuture();
    promise.setValue(std::move(value));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired()) << "the state did not free its value cell";
}

// A value whose living objects are counted, moved-from ones included, to see
// that a state destroys the value in its own cell exactly once (and never one it
// did not construct there). Its move throws when asked to.
std::atomic<int> liveValues{0};
struct Tracked {
  explicit Tracked(int number) : number(number) { ++liveValues; }
  // NOLINTNEXTLINE(bugprone-exception-escape,performance-noexcept-move-constructor): a throwing move is under test
  Tracked(Tracked&& other) : number(other.giveUpNumber()) { ++liveValues; }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { --liveValues; }
  // What a move takes; throws, leaving this as it was, when asked to.
  int giveUpNumber() {
    if (throwOnMove) {
      throw std::runtime_error("no move today");
    }
    return std::exchange(number, 0);
  }
  int number;
  bool throwOnMove = false;
};

// A state with its own cells, resolved in place by its own step: the value is
// moved into the state (the caller's left moved from) and given back by get()
// from there; a cancelled state leaves the caller's value untouched, a resolved
// one refuses a second value; a move that throws leaves the state pending, to be
// failed after. Whichever way, once the last reference goes the state has
// destroyed exactly the values it constructed.
TEST(ExportedStateWithOwnCells, SetValueInOwnCell) {
  using State = detail::StateWithOwnCells<Tracked>;
  struct Case {
    const char* what;
    std::function<void(State&, Tracked&)> steps;
    std::string outcome;
    int leftInTheCaller;  // the caller's value's number afterwards
  };
  const std::vector<Case> cases = {
      {"set", [](State& state, Tracked& value) { state.setValueInOwnCell(std::move(value)); }, "value 7", 0},
      {"set twice",
       [](State& state, Tracked& value) {
         state.setValueInOwnCell(Tracked(8));
         EXPECT_EQ(runtimeErrorOf([&] { state.setValueInOwnCell(std::move(value)); }), "Promise already resolved.");
       },
       "value 8", 7},
      {"cancelled first",
       [](State& state, Tracked& value) {
         state.cancel();
         state.setValueInOwnCell(std::move(value));
       },
       "error: Future has been cancelled.", 7},
      {"the move throws, then failed",
       [](State& state, Tracked& value) {
         value.throwOnMove = true;
         EXPECT_EQ(runtimeErrorOf([&] { state.setValueInOwnCell(std::move(value)); }), "no move today");
         EXPECT_FALSE(state.isResolved());
         state.abandon();
       },
       "error: Promise destroyed before it provided a value.", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Tracked value(7);
      std::string seen;
      {
        const std::shared_ptr<State> state = detail::makeStateWithOwnCells<Tracked>();
        Future<Tracked> future = state->getFuture();
        c.steps(*state, value);
        try {
          seen = "value " + std::to_string(future.get().number);
        } catch (const std::exception& error) {
          seen = std::string("error: ") + error.what();
        }
      }
      EXPECT_EQ(seen, c.outcome);
      EXPECT_EQ(value.number, c.leftInTheCaller);
      EXPECT_EQ(liveValues.load(), 1) << "the state kept a value, or destroyed one it did not make";
    }
    EXPECT_EQ(liveValues.load(), 0);
  }
}

// A value whose move throws, on the two other ways into an own cell: a state
// born ready is not made (the caller's value untouched, nothing destroyed that
// was not made), and a continuation's returned value that cannot be moved in
// fails the future then() returned with the move's error, in its own cell.
TEST(ExportedStateWithOwnCells, AThrowingMoveBornReadyOrReturnedByAContinuation) {
  {
    Tracked value(7);
    value.throwOnMove = true;
    EXPECT_EQ(runtimeErrorOf([&] { Future<Tracked> never = makeReadyFuture(std::move(value)); }), "no move today");
    EXPECT_EQ(value.number, 7);
    EXPECT_EQ(liveValues.load(), 1) << "a value destroyed that was not made, or one kept";
  }
  {
    Promise<int> promise;
    Future<Tracked> next = promise.getFuture().then([](Future<int>& resolved) {
      Tracked made(resolved.get());
      made.throwOnMove = true;
      return made;
    });
    promise.setValue(9);
    ASSERT_TRUE(next.isReady());
    EXPECT_EQ(runtimeErrorOf([&] { next.get(); }), "no move today");
  }
  EXPECT_EQ(liveValues.load(), 0);
}

// The value in a state's own cell, untaken, is destroyed by the state's last
// reference, whichever handle goes last: the promise, the future, or the future
// a continuation was given and kept.
TEST(ExportedStateWithOwnCells, TheLastReferenceDestroysTheValue) {
  enum class Last { Promise, Future, ContinuationsFuture };
  for (const Last last : {Last::Promise, Last::Future, Last::ContinuationsFuture}) {
    SCOPED_TRACE(last == Last::Promise ? "the promise last" : last == Last::Future ? "the future last" : "kept");
    auto value = std::make_shared<int>(5);
    const std::weak_ptr<int> watch = value;
    std::optional<Future<Value>> kept;
    auto promise = std::make_unique<detail::PromiseWithOwnCells<Value>>();
    auto future = std::make_unique<Future<Value>>(promise->getFuture());
    if (last == Last::ContinuationsFuture) {
      future->then([&kept](Future<Value>& resolved) { kept.emplace(std::move(resolved)); });
    }
    promise->setValue(std::move(value));
    EXPECT_EQ(value, nullptr) << "the caller's pointer must be left empty";
    if (last == Last::Promise) {
      future.reset();
      EXPECT_FALSE(watch.expired());
      promise.reset();
    } else if (last == Last::Future) {
      promise.reset();
      EXPECT_FALSE(watch.expired());
      future.reset();
    } else {
      promise.reset();
      future.reset();
      EXPECT_FALSE(watch.expired());
      kept.reset();
    }
    EXPECT_TRUE(watch.expired()) << "the state did not destroy the value in its own cell";
  }
}

// then()'s result state holds what the continuation returned in its own cell;
// the value goes with the result state.
TEST(ExportedStateWithOwnCells, ThenKeepsTheContinuationsValueInItsResultState) {
  {
    Promise<Value> promise;
    Future<Tracked> next = promise.getFuture().then([](Future<Value>& resolved) { return Tracked(*resolved.get()); });
    promise.setValue(std::make_shared<int>(12));
    EXPECT_EQ(liveValues.load(), 1);
    EXPECT_EQ(next.get().number, 12);
  }
  EXPECT_EQ(liveValues.load(), 0) << "the result state kept its value, or destroyed one it did not make";
  {
    Future<Tracked> untaken = makeReadyFuture(std::make_shared<int>(13)).then([](Future<Value>& resolved) {
      return Tracked(*resolved.get());
    });
    EXPECT_EQ(liveValues.load(), 1);
  }
  EXPECT_EQ(liveValues.load(), 0) << "an untaken value was not destroyed with its result state";
}

// A future moved into a variable that already holds one releases the old state,
// and a promise moved onto another abandons the one it replaces.
// makeReadyFuture: a state born resolved is, to a consumer, the state a promise's
// getFuture and setValue leave.
TEST(ExportedReadyFuture, IsBornResolvedWithTheValueMovedIn) {
  auto value = std::make_shared<int>(4);
  const int* address = value.get();
  Future<Value> future = makeReadyFuture(std::move(value));
  EXPECT_EQ(value, nullptr) << "the caller's pointer must be left empty";
  EXPECT_TRUE(future.isReady());
  EXPECT_TRUE(future.waitFor(std::chrono::seconds(0))) << "its one future must count as handed out";
  EXPECT_TRUE(future.waitUntil(std::chrono::steady_clock::now()));
  EXPECT_EQ(future.get().get(), address);
  EXPECT_EQ(runtimeErrorOf([&] { future.get(); }),
            "Future already returned it's value or has an associated continuation.");
}

TEST(ExportedReadyFuture, ThenRunsAtOnceOnTheCallingThreadAndLeavesTheHandleInvalid) {
  Future<Value> future = makeReadyFuture(std::make_shared<int>(5));
  bool ran = false;
  auto next = future.then([&](Future<Value>& ready) {
    ran = true;
    return *ready.get();
  });
  EXPECT_TRUE(ran) << "the continuation must run inside then()";
  EXPECT_TRUE(next.waitFor(std::chrono::seconds(0)));
  EXPECT_EQ(next.get(), 5);
  EXPECT_EQ(runtimeErrorOf([&] { future.isReady(); }), "Future state isn't valid!");
}

TEST(ExportedReadyFuture, ItsLastReferenceReleasesTheValue) {
  auto value = std::make_shared<int>(6);
  const std::weak_ptr<int> watch = value;
  {
    Future<Value> future = makeReadyFuture(std::move(value));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired()) << "the state must free its cell when its last reference goes";
}

TEST(ExportedHandles, MoveAssignmentReleasesWhatItReplaces) {
  Promise<Value> first;
  Promise<Value> second;
  auto firstFuture = first.getFuture();
  auto secondFuture = second.getFuture();
  first = std::move(second);
  EXPECT_EQ(runtimeErrorOf([&] { firstFuture.get(); }), "Promise destroyed before it provided a value.");
  first.setValue(std::make_shared<int>(2));
  firstFuture = std::move(secondFuture);
  EXPECT_EQ(*firstFuture.get(), 2);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from future is under test
  EXPECT_EQ(runtimeErrorOf([&] { secondFuture.get(); }), "Future state isn't valid!");
}

// The consumer's timed waits: they report whether the state is resolved and leave
// the value and the continuation slot to get() and then().
TEST(ExportedFutureWaits, PendingStateTimesOutWithoutThrowing) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  EXPECT_FALSE(future.isReady());
  EXPECT_FALSE(future.waitFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(future.waitUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(future.waitUntil(std::chrono::system_clock::now() + std::chrono::milliseconds(1)));
}

// Starts a thread that waits on `future` with `wait` and records what it saw;
// returns once the thread sleeps in its wait. finish() (or the destructor) joins
// it, and fails the test as hung when `who` does not return.
struct Waiter {
  template <class Wait>
  Waiter(const Future<Value>& future, Wait wait, std::string who = "the waiter")
      : who(std::move(who)), thread([this, &future, wait] {
          tid = currentThreadId();
          resolved = wait(future);
          returned.open();
        }) {
    waitUntilSleeping(tid);
  }
  ~Waiter() { finish(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void finish() {
    if (thread.joinable()) {
      joinOrFailAsHung(thread, returned, who + " was not woken");
    }
  }

  std::atomic<long> tid{0};
  bool resolved = false;
  Gate returned;
  const std::string who;
  std::thread thread;  // last: started once the fields above exist
};

TEST(ExportedFutureWaits, WaiterWakesWhenAnotherThreadResolves) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  Waiter waiter(future, [](const Future<Value>& f) { return f.waitFor(std::chrono::hours(1)); });
  promise.setValue(std::make_shared<int>(5));
  waiter.finish();
  EXPECT_TRUE(waiter.resolved);
  EXPECT_TRUE(future.isReady());
  EXPECT_EQ(*future.get(), 5) << "a wait must leave the value to get()";
}

TEST(ExportedFutureWaits, WaitsLeaveThenAvailable) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  EXPECT_FALSE(future.waitFor(std::chrono::microseconds(10)));
  int seen = 0;
  future.then([&](Future<Value>& resolved) { seen = *resolved.get(); });
  promise.setValue(std::make_shared<int>(6));
  EXPECT_EQ(seen, 6);
}

TEST(ExportedFutureWaits, FailedAndCancelledStatesAreReady) {
  auto failing = std::make_unique<Promise<Value>>();
  auto failed = failing->getFuture();
  failing.reset();
  EXPECT_TRUE(failed.isReady());
  EXPECT_TRUE(failed.waitFor(std::chrono::seconds(0)));

  auto state = std::make_shared<detail::SharedFutureState<Value>>();
  auto cancelled = state->getFuture();
  state->cancel();
  EXPECT_TRUE(cancelled.waitUntil(std::chrono::steady_clock::now()));
  EXPECT_EQ(runtimeErrorOf([&] { cancelled.get(); }), "Future has been cancelled.");
}

// The largest durations wait like waitUntil with the largest time point: the
// deadline saturates instead of overflowing into the past. The waiter is asleep
// before the state is resolved, so a wait that ended at once shows as false.
TEST(ExportedFutureWaits, LargestTimeoutsWaitUntilResolved) {
  struct Case {
    const char* what;
    std::function<bool(const Future<Value>&)> wait;
  };
  const std::vector<Case> cases = {
      {"nanoseconds::max()", [](const Future<Value>& f) { return f.waitFor(std::chrono::nanoseconds::max()); }},
      {"hours::max()", [](const Future<Value>& f) { return f.waitFor(std::chrono::hours::max()); }},
      {"duration<double>::max()",
       [](const Future<Value>& f) { return f.waitFor(std::chrono::duration<double>::max()); }},
      {"steady_clock::time_point::max()",
       [](const Future<Value>& f) { return f.waitUntil(std::chrono::steady_clock::time_point::max()); }},
      {"time_point<steady_clock, hours>::max()",
       [](const Future<Value>& f) {
         return f.waitUntil(std::chrono::time_point<std::chrono::steady_clock, std::chrono::hours>::max());
       }},
      {"time_point<steady_clock, duration<double>>::max()",
       [](const Future<Value>& f) {
         return f.waitUntil(std::chrono::time_point<std::chrono::steady_clock, std::chrono::duration<double>>::max());
       }},
      {"system_clock::time_point::max()",
       [](const Future<Value>& f) { return f.waitUntil(std::chrono::system_clock::time_point::max()); }},
      {"time_point<system_clock, hours>::max()",
       [](const Future<Value>& f) {
         return f.waitUntil(std::chrono::time_point<std::chrono::system_clock, std::chrono::hours>::max());
       }},
      {"time_point<system_clock, duration<double>>::max()",
       [](const Future<Value>& f) {
         return f.waitUntil(std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>::max());
       }},
      {"a year from now on time_point<system_clock, hours>",
       [](const Future<Value>& f) {
         return f.waitUntil(std::chrono::time_point_cast<std::chrono::hours>(std::chrono::system_clock::now()) +
                            std::chrono::hours(24 * 365));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Promise<Value> promise;
    auto future = promise.getFuture();
    Waiter waiter(future, c.wait);
    promise.setValue(std::make_shared<int>(1));
    waiter.finish();
    EXPECT_TRUE(waiter.resolved) << "the wait ended before the state was resolved";
  }
}

TEST(ExportedFutureWaits, SmallestTimeoutsReturnAtOnce) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  EXPECT_FALSE(future.waitFor(std::chrono::nanoseconds::min()));
  EXPECT_FALSE(future.waitFor(std::chrono::hours::min()));
  EXPECT_FALSE(future.waitFor(std::chrono::duration<double>(-1.0)));
  EXPECT_FALSE(future.waitUntil(std::chrono::steady_clock::time_point::min()));
  EXPECT_FALSE(future.waitUntil(std::chrono::time_point<std::chrono::steady_clock, std::chrono::hours>::min()));
  EXPECT_FALSE(future.waitUntil(std::chrono::system_clock::time_point::min()));
  EXPECT_FALSE(future.waitUntil(std::chrono::time_point<std::chrono::system_clock, std::chrono::hours>::min()));
  EXPECT_FALSE(future.waitUntil(std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>(
      std::chrono::duration<double>(-std::numeric_limits<double>::max()))));
}

// Every waiter wakes on the resolution, not just one: a waiter left asleep
// would stay so until its time-out (and a blocked get() for ever).
TEST(ExportedFutureWaits, ResolutionWakesEveryWaiter) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  auto longWait = [](const Future<Value>& f) { return f.waitFor(std::chrono::seconds(40)); };
  Waiter first(future, longWait, "the first waiter");
  Waiter second(future, longWait, "the second waiter");
  promise.setValue(std::make_shared<int>(2));
  first.finish();
  second.finish();
  EXPECT_TRUE(first.resolved && second.resolved);
}

// A waiter wakes after the continuation that the resolution runs has returned,
// and it is woken then (not left to its time-out). The continuation waits a
// little for the waiter to return, which a waiter woken too early would do.
TEST(ExportedFutureWaits, WaiterWakesAfterTheContinuationReturned) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  std::atomic<bool> done{false};
  bool doneWhenWoken = false;
  Waiter waiter(future, [&](const Future<Value>& f) {
    const bool resolved = f.waitFor(std::chrono::seconds(40));
    doneWhenWoken = done.load();
    return resolved;
  });
  future.then([&](Future<Value>&) {
    waiter.returned.waitFor(std::chrono::milliseconds(300));
    done = true;
  });
  promise.setValue(std::make_shared<int>(3));
  waiter.finish();
  EXPECT_TRUE(waiter.resolved);
  EXPECT_TRUE(doneWhenWoken) << "the waiter returned while the continuation still ran";
}

// A wait made while the continuation runs sees the state resolved, as isReady()
// does: on another thread, through a second handle (then() ends the first one's
// validity), and in the continuation itself, on the future it is given, which
// answers at once instead of waiting for its own end.
TEST(ExportedFutureWaits, WaitsDuringTheContinuationSeeTheStateResolved) {
  using State = detail::SharedFutureState<Value>;
  auto state = std::make_shared<State>();
  auto future = state->getFuture();
  const Future<Value> watching{std::shared_ptr<State>(state)};
  bool ownWait = false;
  bool otherWait = false;
  future.then([&](Future<Value>& resolved) {
    ownWait = resolved.waitFor(std::chrono::seconds(20));
    runOnAnotherThread([&] { otherWait = watching.waitFor(std::chrono::seconds(20)); },
                       "a wait during the continuation");
  });
  state->setValue(std::make_shared<int>(4));
  EXPECT_TRUE(ownWait) << "the continuation's wait on its own future timed out";
  EXPECT_TRUE(otherWait) << "a wait during the continuation timed out";
}

// A timed waiter asleep on the state while a continuation is attached to it, and
// while that continuation, run by the resolution, attaches another one to its
// own future (which runs at once, inside it, and wakes the waiters): attaching to
// the pending state leaves the waiter asleep, and when it returns, it reports the
// state resolved, never before the resolution and never as timed out.
TEST(ExportedFutureWaits, ContinuationAttachingAnotherWhileATimedWaiterWaits) {
  using State = detail::SharedFutureState<Value>;
  auto state = std::make_shared<State>();
  auto future = state->getFuture();
  const Future<Value> watching{std::shared_ptr<State>(state)};
  std::atomic<bool> resolving{false};
  bool resolvingWhenReturned = false;
  Waiter waiter(watching, [&](const Future<Value>& f) {
    const bool resolved = f.waitFor(std::chrono::seconds(40));
    resolvingWhenReturned = resolving.load();
    return resolved;
  });
  int inner = 0;
  bool innerRanInsideOuter = false;
  bool outerRunning = false;
  future.then([&](Future<Value>& resolved) {
    outerRunning = true;
    resolved.then([&](Future<Value>& again) {
      innerRanInsideOuter = outerRunning;
      inner = *again.get();
    });
    outerRunning = false;
  });
  EXPECT_TRUE(waitUntilSleeping(waiter.tid.load())) << "attaching to the pending state woke the waiter";
  EXPECT_FALSE(waiter.returned.isOpen()) << "the waiter returned before the resolution";
  resolving = true;
  state->setValue(std::make_shared<int>(8));
  waiter.finish();
  EXPECT_TRUE(waiter.resolved) << "the waiter timed out on a resolved state";
  EXPECT_TRUE(resolvingWhenReturned);
  EXPECT_EQ(inner, 8);
  EXPECT_TRUE(innerRanInsideOuter);
}

TEST(ExportedFutureWaits, InvalidFutureRefusesToWait) {
  Promise<Value> promise;
  auto future = promise.getFuture();
  future.then([](Future<Value>&) {});
  EXPECT_EQ(runtimeErrorOf([&] { future.isReady(); }), "Future state isn't valid!");
  EXPECT_EQ(runtimeErrorOf([&] { future.waitFor(std::chrono::seconds(1)); }), "Future state isn't valid!");
}

}  // namespace
}  // namespace foundation::spf
