// Two hand-written yardsticks for the library's ready path.
//
// Yardstick/FloorModel (and FloorModelThreads, from 1, 2, 4 and 8 threads): what
// the exported protocol cannot avoid on a ready request (FloorModel.hpp): a state
// made with make_shared, its separate value cell and the factory's registry,
// then the consumer's locked get(), ~Future and the state's destruction.
//
// Yardstick/HandModelReadyPath: a minimal hand-written model of the library's
// ready path as a promise, a ready factory future and a continuation would take
// it, to show what those steps cost without the library's extras.
// It is NOT the library. It has:
//   - a current factory behind one mutex (the tracker's lock-and-copy);
//   - one state type: mutex + condition variable, three statuses (pending,
//     fulfilled, failed), the value inline (no separate cell), one continuation slot;
//   - a promise/future pair for the result, a ready future for the factory, and one
//     continuation, attached to the ready future, that makes a registry into the
//     result's promise; then get() on the result.
// Allocations: two states, one continuation, the registry.
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <benchmark/benchmark.h>

#include "AllocationCounter.hpp"
#include "BenchSupport.hpp"
#include "FloorModel.hpp"

namespace connector::bench {
namespace {
namespace model {

template <class T>
class State;

template <class T>
struct ContinuationBase {
  virtual ~ContinuationBase() = default;
  virtual void run(State<T>& source) = 0;
};

template <class T, class F>
struct Continuation final : ContinuationBase<T> {
  explicit Continuation(F&& f) : func(std::move(f)) {}
  void run(State<T>& source) override { func(source); }
  F func;
};

template <class T>
class State {
 public:
  enum class Status { Pending, Fulfilled, Failed };

  void setValue(T value) {
    std::unique_lock<std::mutex> lock(mutex);
    this->value.emplace(std::move(value));
    status = Status::Fulfilled;
    fire(lock);
  }
  void setError(std::exception_ptr failure) {
    std::unique_lock<std::mutex> lock(mutex);
    error = std::move(failure);
    status = Status::Failed;
    fire(lock);
  }
  bool pending() {
    std::lock_guard<std::mutex> lock(mutex);
    return status == Status::Pending;
  }
  T get() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return status != Status::Pending; });
    if (status == Status::Failed) {
      std::rethrow_exception(error);
    }
    return std::move(*value);
  }
  template <class F>
  void then(F&& f) {
    auto next = std::make_unique<Continuation<T, std::decay_t<F>>>(std::forward<F>(f));
    std::unique_lock<std::mutex> lock(mutex);
    if (status == Status::Pending) {
      continuation = std::move(next);
      return;
    }
    lock.unlock();
    next->run(*this);
  }

 private:
  void fire(std::unique_lock<std::mutex>& lock) {
    std::unique_ptr<ContinuationBase<T>> next = std::move(continuation);
    lock.unlock();
    if (next) {
      next->run(*this);
    }
    condition.notify_all();
  }

  std::mutex mutex;
  std::condition_variable condition;
  Status status = Status::Pending;
  std::optional<T> value;
  std::exception_ptr error;
  std::unique_ptr<ContinuationBase<T>> continuation;
};

template <class T>
class Future {
 public:
  explicit Future(std::shared_ptr<State<T>> state) : state(std::move(state)) {}
  T get() { return state->get(); }
  template <class F>
  void then(F&& f) {
    state->then(std::forward<F>(f));
  }

 private:
  std::shared_ptr<State<T>> state;
};

template <class T>
class Promise {
 public:
  Promise() : state(std::make_shared<State<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&&) = delete;
  ~Promise() {
    if (state && state->pending()) {
      state->setError(std::make_exception_ptr(std::runtime_error("broken promise")));
    }
  }
  Future<T> getFuture() { return Future<T>(state); }
  void setValue(T value) { state->setValue(std::move(value)); }
  void setError(std::exception_ptr error) { state->setError(std::move(error)); }

 private:
  std::shared_ptr<State<T>> state;
};

template <class T>
Future<T> makeReadyFuture(T value) {
  auto state = std::make_shared<State<T>>();
  state->setValue(std::move(value));
  return Future<T>(std::move(state));
}

// The model's tracker: the current factory behind a mutex.
class Tracker {
 public:
  void set(FactoryPtr f) {
    std::lock_guard<std::mutex> lock(mutex);
    factory = std::move(f);
  }
  Future<FactoryPtr> getServiceFuture() {
    std::lock_guard<std::mutex> lock(mutex);
    return makeReadyFuture(factory);  // the model covers the ready path only
  }

 private:
  std::mutex mutex;
  FactoryPtr factory;
};

Future<RegistryPtr> getRegistry(Tracker& tracker) {
  Promise<RegistryPtr> promise;
  Future<RegistryPtr> result = promise.getFuture();
  tracker.getServiceFuture().then([promise = std::move(promise)](State<FactoryPtr>& source) mutable {
    try {
      promise.setValue(source.get()->createRegistry());
    } catch (...) {
      promise.setError(std::current_exception());
    }
  });
  return result;
}

}  // namespace model

void Yardstick_HandModelReadyPath(benchmark::State& state) {
  model::Tracker tracker;
  tracker.set(benchFactory());
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    model::Future<RegistryPtr> future = model::getRegistry(tracker);
    RegistryPtr registry = future.get();
    benchmark::DoNotOptimize(registry.get());
  }
  reportAllocations(state, before);
}
BENCHMARK(Yardstick_HandModelReadyPath)->Name("Yardstick/HandModelReadyPath");

// The factory behind a pointer the optimiser cannot see through (see
// PeerBenchmarks.cpp), so that the model calls createRegistry virtually.
RequestResponseRegistryFactory* floorFactory() {
  static RequestResponseRegistryFactory* volatile opaque = nullptr;
  opaque = benchFactory().get();
  return opaque;
}

void Yardstick_FloorModel(benchmark::State& state) {
  RequestResponseRegistryFactory* const factory = floorFactory();
  const AllocationSnapshot before = threadAllocations();
  for (auto _ : state) {
    floor_model::Future future = floor_model::request(*factory);
    RegistryPtr registry = future.get();
    benchmark::DoNotOptimize(registry.get());
  }
  reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Yardstick_FloorModel)->Name("Yardstick/FloorModel");
BENCHMARK(Yardstick_FloorModel)
    ->Name("Yardstick/FloorModelThreads")
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
}  // namespace connector::bench
