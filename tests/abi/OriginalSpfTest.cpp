// Futures exchanged with a module that follows the exported future's original
// steps (abi_spf_original, built from the frozen first header with default
// visibility), in both directions: states it made, resolved or was born with,
// used by code built from today's header (this program and the library), and
// states of today's code used by its consumer steps.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/spf/Future.hpp>

#include "Expect.hpp"
#include "NumberedRegistry.hpp"
#include "OriginalSpf.hpp"
#include "PromiseKinds.hpp"
#include "RunningFramework.hpp"
#include "Sleeping.hpp"

namespace connector::testing {
namespace {

using foundation::spf::Future;
using foundation::spf::Promise;
using original::Value;
using namespace std::chrono_literals;

// What a continuation reported, read on another thread.
class Reports {
 public:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& report) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(report);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

 private:
  std::mutex mutex;  // guards seen
  std::vector<std::string> seen;
};

// A thread that waits on `future` with a timed wait, started (and asleep in the
// wait, or past it) before the constructor returns.
template <class T>
class TimedWaiter {
 public:
  TimedWaiter(const Future<T>& future, std::chrono::seconds bound)
      : thread([this, &future, bound] {
          tid = currentThreadId();
          resolved = future.waitFor(bound);
          returned.open();
        }) {
    waitUntilSleeping(tid);
  }
  ~TimedWaiter() { finish(); }
  TimedWaiter(const TimedWaiter&) = delete;
  TimedWaiter& operator=(const TimedWaiter&) = delete;

  // Joins the thread; returns what its wait answered.
  bool finish() {
    if (thread.joinable()) {
      joinOrFailAsHung(thread, returned, "the timed waiter was not woken");
    }
    return resolved;
  }

 private:
  std::atomic<long> tid{0};
  bool resolved = false;
  Gate returned;
  std::thread thread;  // last: started once the fields above exist
};

TEST(OriginalSpfModule, CallsItsOwnCopyOfTheFuture) {
  EXPECT_TRUE(original::callsItsOwnCode())
      << "the module's calls of the future's code were bound to this program's copy";
  EXPECT_EQ(original::continuationBaseType(), typeid(foundation::spf::detail::ContinuationBase<Value>))
      << "the continuation base is not one type across modules";
}

// Every way the original code resolves a state, and the state it is born
// resolved with, answers today's consumer operations at once: isReady, both
// timed waits and get.
TEST(OriginalSpfProducer, ResolvedStatesAnswerEveryConsumerOperation) {
  struct Case {
    const char* what;
    std::function<Future<Value>()> make;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"resolved with a value",
       [] {
         const int promise = original::makePromise();
         Future<Value> future = original::takeFuture(promise);
         original::resolve(promise, 7);
         original::drop(promise);
         return future;
       },
       "value 7"},
      {"failed",
       [] {
         const int promise = original::makePromise();
         Future<Value> future = original::takeFuture(promise);
         original::fail(promise, "no luck");
         original::drop(promise);
         return future;
       },
       "error: no luck"},
      {"abandoned",
       [] {
         const int promise = original::makePromise();
         Future<Value> future = original::takeFuture(promise);
         original::drop(promise);
         return future;
       },
       "error: Promise destroyed before it provided a value."},
      {"born resolved", [] { return original::makeReady(8); }, "value 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Future<Value> future = c.make();
    EXPECT_TRUE(future.isReady());
    EXPECT_TRUE(future.waitFor(0s));
    EXPECT_TRUE(future.waitUntil(std::chrono::steady_clock::now()));
    EXPECT_TRUE(future.waitUntil(std::chrono::system_clock::now() + 1ms));
    std::string outcome;
    try {
      outcome = "value " + std::to_string(*future.get());
    } catch (const std::exception& error) {
      outcome = std::string("error: ") + error.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// A waiter that is asleep in a timed wait when the original code resolves the
// state wakes with true, whether the resolution runs a continuation or not.
TEST(OriginalSpfProducer, TimedWaiterWakesOnTheResolution) {
  for (const bool withContinuation : {false, true}) {
    SCOPED_TRACE(withContinuation ? "with a continuation" : "without a continuation");
    const int promise = original::makePromise();
    Future<Value> future = original::takeFuture(promise);
    TimedWaiter waiter(future, 60s);
    int seen = 0;
    if (withContinuation) {
      // then() leaves the handle's state to the waiter's own reference.
      future.then([&](Future<Value>& resolved) { seen = *resolved.get(); });
    }
    original::resolve(promise, 3);
    EXPECT_TRUE(waiter.finish()) << "the wait timed out on a resolved state";
    EXPECT_EQ(seen, withContinuation ? 3 : 0);
    original::drop(promise);
  }
}

// Today's continuation on a state the original code resolves: the future it is
// given is handed to another thread, whose timed waits, during the continuation
// and after it, see the state resolved (the original steps never set
// futureReturned again), and whose get() takes the value.
TEST(OriginalSpfProducer, TimedWaitsDuringAndAfterItsContinuation) {
  const int promise = original::makePromise();
  Future<Value> future = original::takeFuture(promise);
  std::optional<Future<Value>> handed;
  Gate handedOver;
  Gate duringChecked;
  bool resolvedDuring = false;
  bool resolvedAfter = false;
  int value = 0;
  std::thread other([&] {
    handedOver.wait();
    resolvedDuring = handed->waitFor(30s);
    duringChecked.open();
  });
  future.then([&](Future<Value>& resolved) {
    handed.emplace(std::move(resolved));
    handedOver.open();
    EXPECT_TRUE(duringChecked.waitFor(kHangBound)) << "the wait during the continuation did not return";
  });
  original::resolve(promise, 11);
  other.join();
  std::thread after([&] {
    resolvedAfter = handed->waitFor(30s);
    value = *handed->get();
  });
  after.join();
  EXPECT_TRUE(resolvedDuring);
  EXPECT_TRUE(resolvedAfter) << "a timed wait after the original resolution's continuation timed out";
  EXPECT_EQ(value, 11);
  original::drop(promise);
}

TEST(OriginalSpfProducer, ThenOnPendingAndReadyStates) {
  const int promise = original::makePromise();
  int pendingSeen = 0;
  Future<void> pendingResult =
      original::takeFuture(promise).then([&](Future<Value>& resolved) { pendingSeen = *resolved.get(); });
  EXPECT_FALSE(pendingResult.waitFor(1ms));
  original::resolve(promise, 4);
  EXPECT_EQ(pendingSeen, 4) << "the continuation did not run inside the original resolution";
  EXPECT_TRUE(pendingResult.waitFor(0s));

  int readySeen = 0;
  Future<void> readyResult = original::makeReady(5).then([&](Future<Value>& resolved) { readySeen = *resolved.get(); });
  EXPECT_EQ(readySeen, 5) << "a continuation on a state born resolved did not run at once";
  EXPECT_TRUE(readyResult.isReady());
  original::drop(promise);
}

// The other direction: today's promises, used by the original consumer steps.
TEST(OriginalSpfConsumer, GetAndThenOnTodaysStates) {
  Promise<Value> ready;
  Future<Value> readyFuture = ready.getFuture();
  ready.setValue(std::make_shared<int>(1));
  EXPECT_EQ(original::get(readyFuture), 1);

  Reports reports;
  Promise<Value> pending;
  Future<Value> pendingFuture = pending.getFuture();
  Future<void> afterPending = original::then(pendingFuture, reports.sink());
  EXPECT_FALSE(afterPending.waitFor(1ms));
  pending.setValue(std::make_shared<int>(2));
  EXPECT_TRUE(afterPending.waitFor(0s));

  Promise<Value> resolvedFirst;
  Future<Value> resolvedFuture = resolvedFirst.getFuture();
  resolvedFirst.setValue(std::make_shared<int>(3));
  Future<void> afterResolved = original::then(resolvedFuture, reports.sink());
  EXPECT_TRUE(afterResolved.isReady());

  auto abandoned = std::make_unique<Promise<Value>>();
  Future<Value> abandonedFuture = abandoned->getFuture();
  Future<void> afterAbandoned = original::then(abandonedFuture, reports.sink());
  abandoned.reset();

  EXPECT_EQ(reports.all(),
            (std::vector<std::string>{"value 2", "value 3", "error: Promise destroyed before it provided a value."}));
}

TEST(OriginalSpfConsumer, GetWaitsForAResolutionOnAnotherThread) {
  Promise<Value> promise;
  Future<Value> future = promise.getFuture();
  int value = 0;
  std::atomic<long> tid{0};
  std::thread consumer([&] {
    tid = currentThreadId();
    value = original::get(future);
  });
  waitUntilSleeping(tid);
  promise.setValue(std::make_shared<int>(6));
  consumer.join();
  EXPECT_EQ(value, 6);
}

// The last reference of a state goes in either module, before or after its
// promise: the state is freed once, by the code that made it (memcheck and
// AddressSanitizer see the rest).
TEST(OriginalSpfExchange, EveryDestructionOrder) {
  {  // the original promise goes first, then today's future
    const int promise = original::makePromise();
    Future<Value> future = original::takeFuture(promise);
    original::drop(promise);
    EXPECT_EQ(runtimeErrorOf([&] { future.get(); }), "Promise destroyed before it provided a value.");
  }
  {  // today's future goes first; the original promise resolves nobody's state, then goes
    const int promise = original::makePromise();
    { Future<Value> dropped = original::takeFuture(promise); }
    original::resolve(promise, 1);
    original::drop(promise);
  }
  {  // a state born resolved in the original module, dropped here unread
    Future<Value> ready = original::makeReady(2);
  }
  {  // today's promise goes first, with the original continuation attached: it
     // runs inside today's abandon, and the original code's result state lives on
    Reports reports;
    auto promise = std::make_unique<Promise<Value>>();
    Future<Value> future = promise->getFuture();
    Future<void> after = original::then(future, reports.sink());
    promise.reset();
    EXPECT_TRUE(after.waitFor(0s));
    EXPECT_EQ(reports.all(), std::vector<std::string>{"error: Promise destroyed before it provided a value."});
  }
  {  // today's future is read by the original code after its promise went
    Promise<Value> promise;
    Future<Value> future = promise.getFuture();
    promise.setValue(std::make_shared<int>(3));
    { Promise<Value> gone(std::move(promise)); }
    EXPECT_EQ(original::get(future), 3);
  }
}

// An error whose living copies are counted: a state that failed with one has
// released it once the state is gone.
std::atomic<int> liveErrors{0};
class CountedError final : public std::runtime_error {
 public:
  explicit CountedError(const std::string& what) : std::runtime_error(what) { ++liveErrors; }
  CountedError(const CountedError& other) : std::runtime_error(other) { ++liveErrors; }
  CountedError& operator=(const CountedError&) = delete;
  ~CountedError() override { --liveErrors; }
};

// Today's producer ends whose states hold cells of their own: a promise made with
// detail::PromiseWithFailureCell (its error cell), or a detail::PromiseWithOwnCells
// (its error and value cells, the value moved in place).
using OwnCellsProducer = Producer<Value>;

void failWithCountedError(const OwnCellsProducer& promise) {
  try {
    throw CountedError("no luck");
  } catch (...) {
    promise.setException();
  }
}

std::string originalGet(Future<Value>& future) {
  try {
    return "value " + std::to_string(original::get(future));
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

// Today's promises whose state holds its own failure cell, or its own failure
// and value cells, used by the original consumer steps, each state's last
// reference going in one module or the other, before or after its promise: the
// original get() and then() find the error or the value in the state's own
// cell, and whichever module lets go last, the state is destroyed by the code
// that made it (its control block's), which frees only what it allocated
// (memcheck and AddressSanitizer see any other free), and releases the error
// and the value it held.
TEST(OriginalSpfConsumer, StatesThatHoldTheirOwnCells) {
  using Held = std::unique_ptr<OwnCellsProducer>;
  struct Case {
    const char* what;
    std::function<std::string(Held&, Future<Value>&)> run;  // returns what the original consumer saw
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"failed, got by the original code, dropped here after its promise",
       [](Held& promise, Future<Value>& future) {
         failWithCountedError(*promise);
         std::string seen = originalGet(future);
         promise.reset();
         return seen;
       },
       "error: no luck"},
      {"failed, got by the original code, released there before its promise goes",
       [](Held& promise, Future<Value>& future) {
         failWithCountedError(*promise);
         std::string seen = originalGet(future);
         original::release(std::move(future));
         promise.reset();
         return seen;
       },
       "error: no luck"},
      {"abandoned, got by the original code and released there",
       [](Held& promise, Future<Value>& future) {
         promise.reset();
         std::string seen = originalGet(future);
         original::release(std::move(future));
         return seen;
       },
       "error: Promise destroyed before it provided a value."},
      {"released by the original code while pending, then failed",
       [](Held& promise, Future<Value>& future) {
         original::release(std::move(future));
         failWithCountedError(*promise);
         promise.reset();
         return std::string("nobody looked");
       },
       "nobody looked"},
      {"the original continuation attached while pending, its future released there, then abandoned",
       [](Held& promise, Future<Value>& future) {
         Reports reports;
         Future<void> after = original::then(future, reports.sink());
         original::release(std::move(future));
         promise.reset();
         EXPECT_TRUE(after.isReady());
         return reports.all().empty() ? std::string("no report") : reports.all().front();
       },
       "error: Promise destroyed before it provided a value."},
      {"the original continuation attached once failed, its promise gone first",
       [](Held& promise, Future<Value>& future) {
         Reports reports;
         failWithCountedError(*promise);
         promise.reset();
         Future<void> after = original::then(future, reports.sink());
         original::release(std::move(future));
         return reports.all().empty() ? std::string("no report") : reports.all().front();
       },
       "error: no luck"},
      {"fulfilled, got by the original code and released there",
       [](Held& promise, Future<Value>& future) {
         promise->setValue(std::make_shared<int>(5));
         std::string seen = originalGet(future);
         original::release(std::move(future));
         promise.reset();
         return seen;
       },
       "value 5"},
  };
  for (const bool valueCellToo : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(valueCellToo ? "own cells, " : "own failure cell, ") + c.what);
      {
        Held promise =
            std::make_unique<OwnCellsProducer>(valueCellToo ? PromiseKind::OwnCells : PromiseKind::OwnFailureCell);
        Future<Value> future = promise->getFuture();
        EXPECT_EQ(c.run(promise, future), c.outcome);
      }
      EXPECT_EQ(liveErrors.load(), 0) << "the state kept its error, or released it twice";
    }
  }
}

// Today's states that hold their value in their own cell (born ready, resolved
// in place, then()'s result state), or a value cell of their own (a promise
// with its own failure cell): consumed by the original get() or then(), or
// not at all, the last reference dropped in the original module or here,
// before or after the value was taken. The value is released exactly when the
// state's last reference goes (or, taken, with the consumer's copy), and never
// freed as a cell of its own (memcheck and AddressSanitizer see that).
TEST(OriginalSpfConsumer, StatesThatHoldTheirValueReleaseIt) {
  struct Made {
    std::optional<Future<Value>> future;
    std::optional<Promise<Value>> promise;  // alive until the future is let go of
    std::optional<foundation::spf::detail::PromiseWithOwnCells<Value>> ownPromise;
    std::optional<foundation::spf::detail::PromiseWithFailureCell<Value>> failurePromise;
  };
  struct Maker {
    const char* what;
    std::function<void(Value&&, Made&)> make;
  };
  const std::vector<Maker> makers = {
      {"born ready",
       [](Value&& value, Made& made) { made.future.emplace(foundation::spf::makeReadyFuture(std::move(value))); }},
      {"resolved in its own cell",
       [](Value&& value, Made& made) {
         made.ownPromise.emplace();
         made.future.emplace(made.ownPromise->getFuture());
         made.ownPromise->setValue(std::move(value));
       }},
      {"resolved in its own cell, its promise gone",
       [](Value&& value, Made& made) {
         foundation::spf::detail::PromiseWithOwnCells<Value> promise;
         made.future.emplace(promise.getFuture());
         promise.setValue(std::move(value));
       }},
      {"then()'s result state",
       [](Value&& value, Made& made) {
         made.promise.emplace();
         made.future.emplace(made.promise->getFuture().then([](Future<Value>& resolved) { return resolved.get(); }));
         made.promise->setValue(std::move(value));
       }},
      {"with its own failure cell, fulfilled",
       [](Value&& value, Made& made) {
         made.failurePromise.emplace();
         made.future.emplace(made.failurePromise->getFuture());
         made.failurePromise->setValue(std::move(value));
       }},
  };
  enum class Consumer { None, Get, Then };
  for (const Maker& maker : makers) {
    for (const Consumer consumer : {Consumer::None, Consumer::Get, Consumer::Then}) {
      for (const bool releasedThere : {false, true}) {
        SCOPED_TRACE(std::string(maker.what) +
                     (consumer == Consumer::None  ? ", untaken"
                      : consumer == Consumer::Get ? ", got by the original code"
                                                  : ", the original continuation") +
                     (releasedThere ? ", released by the original code" : ", dropped here"));
        auto value = std::make_shared<int>(6);
        const std::weak_ptr<int> watch = value;
        Made made;
        maker.make(std::move(value), made);
        ASSERT_FALSE(watch.expired());
        Reports reports;
        std::optional<Future<void>> after;
        if (consumer == Consumer::Get) {
          EXPECT_EQ(originalGet(*made.future), "value 6");
          EXPECT_TRUE(watch.expired()) << "the original get() did not move the value out";
        } else if (consumer == Consumer::Then) {
          after.emplace(original::then(*made.future, reports.sink()));
          EXPECT_EQ(reports.all(), std::vector<std::string>{"value 6"});
        }
        made.promise.reset();
        made.ownPromise.reset();
        made.failurePromise.reset();
        if (releasedThere) {  // the state's last reference goes in the original module
          original::release(std::move(*made.future));
        } else {
          made.future.reset();
        }
        EXPECT_TRUE(watch.expired()) << "the state did not release its value";
      }
    }
  }
}

// Keeps an eye on the last registry it made: a state holding it (in its own
// cell) must release it when its last reference goes.
class Factory final : public request_response::detail::RequestResponseRegistryFactory {
 public:
  std::shared_ptr<request_response::RequestResponseRegistry> createRegistry() override {
    auto registry = std::make_shared<NumberedRegistry>(1);
    lastMade = registry;
    return registry;
  }
  std::weak_ptr<request_response::RequestResponseRegistry> lastMade;
};

class RefusingFactory final : public request_response::detail::RequestResponseRegistryFactory {
 public:
  std::shared_ptr<request_response::RequestResponseRegistry> createRegistry() override {
    throw std::runtime_error("no registry today");
  }
};

// The library's futures, used by the original consumer steps: ready, and waiting
// then served or failed.
TEST(OriginalSpfConsumer, TheLibrarysFutures) {
  RunningFramework framework;
  request_response::detail::setRequestResponseRegistryFactory(std::make_shared<Factory>());
  auto ready = request_response::getRequestResponseRegistry();
  EXPECT_EQ(original::getRegistry(ready), "registry");
  request_response::detail::setRequestResponseRegistryFactory(nullptr);

  Reports reports;
  auto served = request_response::getRequestResponseRegistry();
  Future<void> afterServed = original::thenRegistry(served, reports.sink());
  EXPECT_FALSE(afterServed.isReady());
  request_response::detail::setRequestResponseRegistryFactory(std::make_shared<Factory>());
  EXPECT_TRUE(afterServed.waitFor(0s));
  request_response::detail::setRequestResponseRegistryFactory(nullptr);

  auto dropped = request_response::getRequestResponseRegistry();
  Future<void> afterDropped = original::thenRegistry(dropped, reports.sink());
  request_response::detail::setRequestResponseRegistryFactory(nullptr);
  EXPECT_TRUE(afterDropped.waitFor(0s));
  EXPECT_EQ(reports.all(),
            (std::vector<std::string>{"registry", "error: Promise destroyed before it provided a value."}));
}

// A ready request's state (born ready, the registry in its own cell) consumed
// by the original get() or then(), or only waited for with today's timed waits,
// its handle released by the original code or here: the registry is released
// once the consumer took it, or with the state's last reference, wherever it
// goes.
TEST(OriginalSpfConsumer, TheLibrarysReadyStatesInEveryOrder) {
  enum class Consumer { Get, Then, TimedWaits };
  RunningFramework framework;
  const auto factory = std::make_shared<Factory>();
  request_response::detail::setRequestResponseRegistryFactory(factory);
  for (const Consumer consumer : {Consumer::Get, Consumer::Then, Consumer::TimedWaits}) {
    for (const bool releasedThere : {false, true}) {
      SCOPED_TRACE(std::string(consumer == Consumer::Get    ? "get()"
                               : consumer == Consumer::Then ? "then()"
                                                            : "timed waits") +
                   (releasedThere ? ", released by the original code" : ", dropped here"));
      std::optional<Future<original::Registry>> future(request_response::getRequestResponseRegistry());
      const std::weak_ptr<request_response::RequestResponseRegistry> watch = factory->lastMade;
      ASSERT_FALSE(watch.expired());
      Reports reports;
      std::optional<Future<void>> after;
      std::string seen;
      switch (consumer) {
        case Consumer::Get:
          seen = original::getRegistry(*future);
          break;
        case Consumer::Then:
          after.emplace(original::thenRegistry(*future, reports.sink()));
          seen = reports.all().empty() ? std::string("no report") : reports.all().front();
          break;
        case Consumer::TimedWaits:
          seen = future->waitFor(0s) && future->waitUntil(std::chrono::steady_clock::now()) ? "registry" : "pending";
          EXPECT_FALSE(watch.expired()) << "a timed wait took the registry";
          break;
      }
      EXPECT_EQ(seen, "registry");
      if (releasedThere) {
        original::releaseRegistry(std::move(*future));
      }
      future.reset();
      EXPECT_TRUE(watch.expired()) << "the state did not release the registry";
    }
  }
  request_response::detail::setRequestResponseRegistryFactory(nullptr);
}

// A waiting request's state (which holds its own failure and value cells)
// served (the registry stored in place), failed with createRegistry's error,
// or failed by clearing the factory, consumed by the original get() or then()
// or only waited for by today's timed wait, its consumer's handle released by
// the original code or here, before or after the request is answered. The last
// reference may go in either module; the library's code destroys the state
// either way, and the registry with it.
TEST(OriginalSpfConsumer, TheLibrarysWaitingStatesInEveryOrder) {
  enum class Answer { Served, Refused, Cleared };
  struct Resolution {
    const char* what;
    Answer answer;
    std::string outcome;
  };
  const std::vector<Resolution> resolutions = {
      {"served", Answer::Served, "registry"},
      {"failed by createRegistry", Answer::Refused, "error: no registry today"},
      {"failed by clearing the factory", Answer::Cleared, "error: Promise destroyed before it provided a value."},
  };
  // A timed waiter asleep on the future when it is answered takes nothing: the
  // registry stays in the state's own cell until the last reference goes.
  enum class Consumer { Get, Then, TimedWaiter };
  RunningFramework framework;
  request_response::detail::setRequestResponseRegistryFactory(nullptr);
  for (const Resolution& resolution : resolutions) {
    for (const Consumer consumer : {Consumer::Get, Consumer::Then, Consumer::TimedWaiter}) {
      for (const bool releasedThere : {false, true}) {
        for (const bool releasedFirst : {false, true}) {
          if (releasedFirst && consumer != Consumer::Then) {
            continue;  // get() and the waiter need the handle until it is answered
          }
          SCOPED_TRACE(std::string(resolution.what) +
                       (consumer == Consumer::Get    ? ", get()"
                        : consumer == Consumer::Then ? ", then()"
                                                     : ", a timed waiter") +
                       (releasedThere ? ", released by the original code" : ", dropped here") +
                       (releasedFirst ? " before the answer" : " after the answer"));
          Reports reports;
          std::optional<Future<void>> after;
          auto future = request_response::getRequestResponseRegistry();
          std::optional<TimedWaiter<original::Registry>> waiter;
          if (consumer == Consumer::Then) {
            after.emplace(original::thenRegistry(future, reports.sink()));
          } else if (consumer == Consumer::TimedWaiter) {
            waiter.emplace(future, 60s);
          }
          auto letGo = [&] {
            if (releasedThere) {
              original::releaseRegistry(std::move(future));
            } else {
              const auto dropped = std::move(future);
            }
          };
          if (releasedFirst) {
            letGo();
          }
          const auto factory = std::make_shared<Factory>();
          switch (resolution.answer) {
            case Answer::Served:
              request_response::detail::setRequestResponseRegistryFactory(factory);
              break;
            case Answer::Refused:
              request_response::detail::setRequestResponseRegistryFactory(std::make_shared<RefusingFactory>());
              break;
            case Answer::Cleared:
              request_response::detail::setRequestResponseRegistryFactory(nullptr);
              break;
          }
          std::string seen;
          switch (consumer) {
            case Consumer::Get:
              seen = original::getRegistry(future);
              break;
            case Consumer::Then:
              seen = reports.all().empty() ? std::string("no report") : reports.all().front();
              break;
            case Consumer::TimedWaiter:
              seen = waiter->finish() ? "answered" : "the wait timed out on an answered request";
              if (resolution.answer == Answer::Served) {
                EXPECT_FALSE(factory->lastMade.expired()) << "the state let go of its registry early";
              }
              break;
          }
          if (!releasedFirst) {
            letGo();
          }
          EXPECT_EQ(seen, consumer == Consumer::TimedWaiter ? std::string("answered") : resolution.outcome);
          EXPECT_TRUE(factory->lastMade.expired()) << "the state did not release its registry";
          request_response::detail::setRequestResponseRegistryFactory(nullptr);
        }
      }
    }
  }
}

}  // namespace
}  // namespace connector::testing
