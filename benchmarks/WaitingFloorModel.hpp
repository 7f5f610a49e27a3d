// The floor model of the waiting path: what serving waiting requests cannot
// avoid when each request is answered through its own exported promise, written
// by hand, to show what the library's waiting path costs beyond it. It is NOT the
// library. It has:
//   - the requests' producer ends: the exported promise kind the library gives a
//     waiting request (foundation::spf::detail::PromiseWithOwnCells, whose state
//     holds the cells for the registry and for an error), one per request;
//   - a request's steps: the promise made, its future taken, the promise queued
//     at the back of a std::vector under one mutex, the future returned;
//   - the serve's steps: the queue swapped out under the mutex, then, without
//     it, oldest first, each promise fulfilled with the factory's registry
//     (createRegistry through the base class, on a factory it is handed), then
//     the promises dropped; the emptied vector's storage handed back under the
//     mutex when the queue has less, up to the same 16384 promises as the
//     library keeps, so that a steady flow does not reallocate the queue and a
//     burst leaves no queue of its size behind.
// The consumer's steps are the exported future's own: get() on each, and its
// drop. Nothing else: no tracker, no framework, no hazard slot, no
// continuation, no handling of a failed createRegistry (an unresolved promise
// that goes fails its future by itself).
// Allocations per waiter: the promise's state and the registry (2).
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include <foundation/spf/Future.hpp>
#include <foundation/spf/Promise.hpp>

#include "BenchSupport.hpp"

// Hidden, as the exported future's own types are, which Queue holds.
#pragma GCC visibility push(hidden)

namespace connector::bench::waiting_floor_model {

using Promise = foundation::spf::detail::PromiseWithOwnCells<RegistryPtr>;
using RegistryFuture = foundation::spf::Future<RegistryPtr>;

class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // One waiting request.
  RegistryFuture request() {
    Promise promise;
    RegistryFuture future = promise.getFuture();
    {
      std::lock_guard<std::mutex> lock(mutex);
      waiting.push_back(std::move(promise));
    }
    return future;
  }

  // Serves every request queued so far, oldest first, on this thread.
  void serve(RequestResponseRegistryFactory& factory) {
    std::vector<Promise> served;
    {
      std::lock_guard<std::mutex> lock(mutex);
      served.swap(waiting);
    }
    for (Promise& promise : served) {
      promise.setValue(factory.createRegistry());
    }
    served.clear();
    if (served.capacity() == 0 || served.capacity() > keptCapacity) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (waiting.empty() && waiting.capacity() < served.capacity()) {
      waiting.swap(served);
    }
  }

 private:
  static constexpr std::size_t keptCapacity = 16384;  // promises

  std::mutex mutex;              // guards `waiting`; the only lock of the model
  std::vector<Promise> waiting;  // oldest first
};

}  // namespace connector::bench::waiting_floor_model

#pragma GCC visibility pop
