// connector::us_common::WaitingRequests<T, Waiter>: the requests of an owner (the
// tracker) that wait for a service of T, oldest first, and their settling.
//
//   Ticket push(const Mutex& held, Waiter&& waiter);   under the owner's lock; may throw std::bad_alloc
//   bool empty(const Mutex& held) const;               under the owner's lock
//   Waiter* find(const Mutex& held, Ticket ticket);    under the owner's lock
//   Batch take(const Mutex& held) noexcept;            under the owner's lock
//   void listArrival(const Mutex& held, Arrival& arrival);    under the owner's lock
//   void arrived(Mutex& owner, Arrival& arrival, bool thrown); without it
//   void settle(Mutex& owner, Batch& batch, const std::shared_ptr<T>& served);   without it
//   void abandonResolutions(Mutex& owner) noexcept;    without it; for the teardown
//   void abandonAll(Mutex& owner) noexcept;            without it; for the teardown
//
// A Waiter answers one request. It is movable (noexcept), and
//   serve(const std::shared_ptr<T>& service)   resolves the request with a service;
//   fail()                                     fails it with the broken-promise error;
//   its destructor                             fails it, when neither was called;
//   orphan() noexcept                          (the owner's, under its lock) its
//                                              requester is gone: nothing is answered
//                                              any more, and nothing of the request runs.
// A moved-from waiter answers nothing: serve, fail and its destruction do nothing
// (the owner may move a queued waiter out, through find, and leave the husk).
// serve and fail run the request's continuations on the calling thread; only a
// thread's unwinding (a thread that ends inside a continuation) or a failing lock
// (std::system_error) leaves them.
//
// Contract.
//   - The queue and its bookkeeping are guarded by the owner's mutex, the same one
//     every time: `held` (the analysis checks it is held) or `owner` (which the
//     call takes itself, only for its own bookkeeping, never while it answers a
//     request). The owner takes nothing else under it from here.
//   - push appends; running out of memory throws std::bad_alloc with the queue as
//     it was and `waiter` untouched. take hands every queued waiter over, oldest
//     first, and leaves the queue empty (with the storage a steady flow reuses:
//     see settle). A Ticket names a pushed waiter while it is queued: find returns
//     it, or null once a take has handed it over.
//   - settle answers a taken batch, oldest first, on this thread, without the
//     owner's lock: each is served with `served`, or, for an empty one, failed;
//     then the waiters go, oldest first, and the batch's storage goes back to the
//     queue when the queue has less (storage beyond keptCapacity waiters does not:
//     a burst leaves no queue of its size behind). A thread that ends inside a
//     continuation unwinds out of settle; the batch's waiters not yet answered then
//     fail, oldest first, as the caller's batch goes.
//   - An Arrival is the call that pushed a waiter and still runs, without the
//     owner's lock (the tracker's start or retry), listed from its push until
//     arrived. A take notes where such a call's waiter went. When the settle
//     reaches it in its place, a call still listed gets it handed back, with the
//     settle's answer (a thread's end or the teardown that stops the settle
//     before it gets there hands it back to fail), leaving a husk in the batch; a call over (arrived) has it answered
//     there, in order, as any other. arrived answers a waiter handed back on the
//     call's thread, after the lock; when the call `thrown` (its caller gets an
//     error) it orphans its waiter instead, wherever it is, and answers nothing.
//     So no answer runs for a request whose caller got an error, and none ahead
//     of an older request's.
//   - A continuation that ends the process with exit() leaves the rest of its
//     batch to the teardown, which runs on top of it, on the same thread:
//     abandonResolutions then fails, oldest first, the waiters that a settle of
//     this thread has taken and not yet reached (that settle, were it to go on,
//     stops at the waiter whose continuation exited); a settle of another thread
//     is left to that thread. abandonAll does that, then fails the queued ones
//     (what their continuations queue meanwhile stays queued, for the owner's
//     destruction to fail).
//   - "Oldest first as the batch goes" is std::vector's destruction order, first
//     to last, which libstdc++ and libc++ keep (the standard leaves it open).
//
// How. A settle lists its batch in `resolutions` (a Resolution on the settling
// thread's stack, which exit() leaves in place) for as long as it answers it.
// A Resolution's `current` and `end` are touched by its thread alone:
// abandonResolutions runs on it, from within the settle, and passes over the
// resolutions of other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <connector/detail/Mutex.hpp>

namespace connector::us_common {

template <class T, class Waiter>
class WaitingRequests {
 public:
  using Batch = std::vector<Waiter>;
  static_assert(std::is_nothrow_move_constructible_v<Waiter>,
                "push's strong guarantee and the batches' moves need a waiter that moves without throwing");

  // A pushed waiter while it is queued: the take it waits for, and its place.
  struct Ticket {
    std::uint64_t take = 0;
    std::size_t index = 0;
  };

  // See the top of this file. Lives on the calling thread's stack; listed, its
  // fields are written under the owner's mutex only.
  struct Arrival {
    Ticket ticket;
    Waiter* taken = nullptr;  // its waiter's place in a batch, until the batch's settle reaches it
    std::optional<Waiter> handedBack;
    std::shared_ptr<T> answer;  // what it is to be served with; empty: it fails
    Arrival* next = nullptr;    // the next listed one
  };

  static constexpr std::size_t keptCapacity = 16384;  // waiters; see settle

  WaitingRequests() = default;
  WaitingRequests(const WaitingRequests&) = delete;
  WaitingRequests& operator=(const WaitingRequests&) = delete;
  ~WaitingRequests() = default;  // the owner fails what is left first (abandonAll)

  Ticket push([[maybe_unused]] const connector::detail::Mutex& held, Waiter&& waiter) CONNECTOR_REQUIRES(held) {
    queue.push_back(std::move(waiter));  // strong guarantee: Waiter moves without throwing
    return Ticket{takes, queue.size() - 1};
  }

  bool empty([[maybe_unused]] const connector::detail::Mutex& held) const CONNECTOR_REQUIRES(held) {
    return queue.empty();
  }

  Waiter* find([[maybe_unused]] const connector::detail::Mutex& held, Ticket ticket) CONNECTOR_REQUIRES(held) {
    return ticket.take == takes && ticket.index < queue.size() ? &queue[ticket.index] : nullptr;
  }

  // For a settle: see the top of this file.
  Batch take(const connector::detail::Mutex& held) noexcept CONNECTOR_REQUIRES(held) {
    for (Arrival* arrival = arrivals; arrival != nullptr; arrival = arrival->next) {
      if (Waiter* const queued = find(held, arrival->ticket)) {
        arrival->taken = queued;  // the storage goes with the batch
      }
    }
    return takeQueued(held);
  }

  void listArrival([[maybe_unused]] const connector::detail::Mutex& held, Arrival& arrival) CONNECTOR_REQUIRES(held) {
    arrival.next = arrivals;
    arrivals = &arrival;
  }

  void arrived(connector::detail::Mutex& owner, Arrival& arrival, bool thrown) CONNECTOR_EXCLUDES(owner) {
    {
      connector::detail::MutexLock lock(owner);
      Arrival** link = &arrivals;
      while (*link != &arrival) {
        link = &(*link)->next;
      }
      *link = arrival.next;
      if (thrown) {
        Waiter* const mine = arrival.handedBack ? &*arrival.handedBack
                             : arrival.taken    ? arrival.taken
                                                : find(owner, arrival.ticket);
        if (mine != nullptr) {
          mine->orphan();
        }
        return;
      }
    }
    if (arrival.handedBack) {
      if (arrival.answer) {
        arrival.handedBack->serve(arrival.answer);
      } else {
        arrival.handedBack->fail();
      }
    }
  }

  void settle(connector::detail::Mutex& owner, Batch& batch, const std::shared_ptr<T>& served)
      CONNECTOR_EXCLUDES(owner) {
    if (!batch.empty()) {
      answer(owner, batch, served);
    }
    keepCapacity(owner, batch);
  }

  void abandonResolutions(connector::detail::Mutex& owner) noexcept CONNECTOR_EXCLUDES(owner) {
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
      Resolution* oldest = nullptr;
      {
        connector::detail::MutexLock lock(owner);
        for (Resolution* listed = resolutions; listed != nullptr; listed = listed->next) {
          if (listed->thread == self && listed->current + 1 < listed->end) {
            oldest = listed;  // listed newest first
          }
        }
        if (oldest && oldest->arrivals) {
          Waiter* const first = oldest->batch.data();
          handBack(owner, first + oldest->current + 1, first + oldest->end, nullptr);
        }
      }
      if (!oldest) {
        break;
      }
      const std::size_t from = oldest->current + 1;
      const std::size_t to = oldest->end;
      oldest->end = from;  // the settle, were it to go on, stops here
      for (std::size_t i = from; i < to; ++i) {
        const Waiter dying(std::move(oldest->batch[i]));
      }
    }
  }

  void abandonAll(connector::detail::Mutex& owner) noexcept CONNECTOR_EXCLUDES(owner) {
    abandonResolutions(owner);
    Batch queued;
    {
      connector::detail::MutexLock lock(owner);
      queued = takeQueued(owner);  // failed here, not settled: no arrival's waiter is noted
    }
    dropInOrder(queued);
  }

 private:
  Batch takeQueued([[maybe_unused]] const connector::detail::Mutex& held) noexcept CONNECTOR_REQUIRES(held) {
    ++takes;
    Batch taken;
    taken.swap(queue);
    return taken;
  }

  // A batch being answered on one thread; see the top of this file.
  struct Resolution {
    Batch& batch;
    std::size_t current = 0;  // the waiter being answered now
    std::size_t end;          // answered up to here
    const std::thread::id thread = std::this_thread::get_id();
    Resolution* next = nullptr;  // the next older listed one; under the owner's mutex
    bool arrivals = false;       // an arrival's waiter is in the batch; set by list
  };

  // Lists its resolution for as long as it lives. (list and unlist are functions
  // of their own, not its constructor's and destructor's steps, so that the
  // analysis checks them: it passes over constructors and destructors.)
  class Listed {
   public:
    Listed(WaitingRequests& queue, connector::detail::Mutex& owner, Resolution& resolution)
        : queue(queue), owner(owner), resolution(resolution) {
      queue.list(owner, resolution);
    }
    ~Listed() { queue.unlist(owner, resolution); }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;

   private:
    WaitingRequests& queue;
    connector::detail::Mutex& owner;
    Resolution& resolution;
  };

  void list(connector::detail::Mutex& owner, Resolution& resolution) CONNECTOR_EXCLUDES(owner) {
    connector::detail::MutexLock lock(owner);
    resolution.next = resolutions;
    resolutions = &resolution;
    Waiter* const first = resolution.batch.data();
    for (Arrival* arrival = arrivals; arrival != nullptr && !resolution.arrivals; arrival = arrival->next) {
      resolution.arrivals = within(arrival->taken, first, first + resolution.end);
    }
  }
  // Unlisted, a resolution left by a thread's end hands the waiters of arrivals
  // it had not reached back to them, to fail, as the rest of its batch does.
  void unlist(connector::detail::Mutex& owner, Resolution& resolution) CONNECTOR_EXCLUDES(owner) {
    connector::detail::MutexLock lock(owner);
    Resolution** link = &resolutions;
    while (*link != &resolution) {
      link = &(*link)->next;
    }
    *link = resolution.next;
    if (resolution.arrivals && resolution.current < resolution.end) {
      Waiter* const first = resolution.batch.data();
      handBack(owner, first + resolution.current + 1, first + resolution.end, nullptr);
    }
  }

  // Hands the waiters in [from, to) that listed arrivals wait for back to them,
  // with `answer` (empty: to fail); returns whether there was one.
  bool handBack([[maybe_unused]] const connector::detail::Mutex& held, Waiter* from, Waiter* to,
                const std::shared_ptr<T>& answer) noexcept CONNECTOR_REQUIRES(held) {
    bool handed = false;
    for (Arrival* arrival = arrivals; arrival != nullptr; arrival = arrival->next) {
      if (within(arrival->taken, from, to)) {
        arrival->handedBack.emplace(std::move(*arrival->taken));  // the husk left behind answers nothing
        arrival->taken = nullptr;
        arrival->answer = answer;
        handed = true;
      }
    }
    return handed;
  }
  bool handBackLocking(connector::detail::Mutex& owner, Waiter& waiter, const std::shared_ptr<T>& answer)
      CONNECTOR_EXCLUDES(owner) {
    connector::detail::MutexLock lock(owner);
    return handBack(owner, &waiter, &waiter + 1, answer);
  }

  static bool within(const Waiter* place, const Waiter* from, const Waiter* to) {
    return place != nullptr && !std::less<const Waiter*>()(place, from) && std::less<const Waiter*>()(place, to);
  }

  void answer(connector::detail::Mutex& owner, Batch& batch, const std::shared_ptr<T>& served)
      CONNECTOR_EXCLUDES(owner) {
    Resolution resolution{batch, 0, batch.size()};
    {
      const Listed listed(*this, owner, resolution);
      for (; resolution.current < resolution.end; ++resolution.current) {
        Waiter& waiter = batch[resolution.current];
        if (resolution.arrivals && handBackLocking(owner, waiter, served)) {
          continue;  // its call still runs: it answers it once it is over
        }
        // Failed by fail(), not by its destructor: a thread that ends inside the
        // continuation unwinds out of here, which a destructor could not let it do.
        if (served) {
          waiter.serve(served);
        } else {
          waiter.fail();
        }
      }
    }
    dropInOrder(batch);
  }

  // Destroys the waiters oldest first; one not answered fails here.
  static void dropInOrder(Batch& batch) noexcept {
    for (Waiter& waiter : batch) {
      const Waiter dying(std::move(waiter));
    }
    batch.clear();
  }

  void keepCapacity(connector::detail::Mutex& owner, Batch& emptied) noexcept CONNECTOR_EXCLUDES(owner) {
    if (emptied.capacity() == 0 || emptied.capacity() > keptCapacity) {
      return;
    }
    connector::detail::MutexLock lock(owner);
    if (queue.empty() && queue.capacity() < emptied.capacity()) {
      queue.swap(emptied);
    }
  }

  // Guarded by the owner's mutex (a member cannot name it for the analysis: every
  // function that touches them requires it, or takes it).
  Batch queue;                        // oldest first
  std::uint64_t takes = 0;            // takes so far; see Ticket
  Resolution* resolutions = nullptr;  // being answered, newest first
  Arrival* arrivals = nullptr;        // calls still running; see Arrival
};

}  // namespace connector::us_common
