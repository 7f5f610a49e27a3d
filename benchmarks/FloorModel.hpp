// The floor model: what the exported future's protocol cannot avoid on a ready
// request, written by hand, to show what the library's ready path costs beyond it.
// It is NOT the library, and it does not use the library's future headers (so
// that it stays fixed while they change). It has:
//   - a state with the exported layout's parts that cost something: an
//     std::enable_shared_from_this base (every module may build a future on the
//     state), a mutex, a condition variable, an owning pointer to a separate value
//     cell, a status word; made with std::make_shared;
//   - the producer's steps: the factory's registry (createRegistry through the
//     base class, on a factory it is handed), moved into a new value cell while
//     nobody else can reach the state (no lock), the state handed to the future;
//   - the consumer's steps as the protocol needs them: get() takes the value
//     under the state's mutex, through the handle's own reference; ~Future
//     clears the handle's atomic validity flag (a relaxed store: only the handle
//     reads it) and drops its reference; the state's destruction frees the cell
//     under its mutex.
// Nothing else: no tracker, no hazard slot, no failure cell.
// Allocations: the state, the value cell, the registry (3).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "BenchSupport.hpp"

namespace connector::bench::floor_model {

class State : public std::enable_shared_from_this<State> {
 public:
  explicit State(RegistryPtr&& value) : cell(new RegistryPtr(std::move(value))), status(1) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    RegistryPtr* taken = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken = std::exchange(cell, nullptr);
    }
    delete taken;
  }

  RegistryPtr get() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return status != 0; });
    return std::move(*cell);
  }

 private:
  std::mutex mutex;
  std::condition_variable condition;
  RegistryPtr* cell;
  std::int32_t status;
};

class Future {
 public:
  explicit Future(std::shared_ptr<State>&& state) noexcept : state(std::move(state)), valid(true) {}
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;
  ~Future() {
    if (valid.load(std::memory_order_relaxed)) {
      valid.store(false, std::memory_order_relaxed);
    }
  }
  RegistryPtr get() { return state->get(); }

 private:
  std::shared_ptr<State> state;
  std::atomic<bool> valid;
};

// One ready request of the model: the registry, then its future, born resolved.
inline Future request(RequestResponseRegistryFactory& factory) {
  return Future(std::make_shared<State>(factory.createRegistry()));
}

}  // namespace connector::bench::floor_model
