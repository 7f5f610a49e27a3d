// connector::us_common::PublishedService<T>: the current service of an owner
// (the tracker), published for a lookup that takes no lock.
//
//   template <class F> Lookup use(F&& body);     any thread, no lock; calls body(T&)
//   bool needsSpare(const Mutex& held) const;    under the owner's lock
//   static Spare makeSpare();                    without it; may throw std::bad_alloc
//   void replace(const Mutex& held, const std::shared_ptr<T>& next, Spare& spare, Retired& old) noexcept;
//   void clear(const Mutex& held, Retired& old) noexcept;
//   std::shared_ptr<T> current(const Mutex& held) const;
//   bool empty(const Mutex& held) const;
//   Retired: what replace took out; retired when it goes, after the owner's lock
//
// Contract.
//   - use(body) calls body(service) on this thread with the service published at
//     one moment of the call (its check, below), and returns Lookup::Used once
//     body has returned; the service stays alive until then. So a request that
//     starts after a replace returned never uses the replaced service. It returns
//     Lookup::None, calling nothing, when nothing was published as it started,
//     and Lookup::Missed, calling nothing, when it could not protect a service:
//     its slot was in use (a request inside a request, or another thread on the
//     same slot), or the service was replaced twice (or cleared) meanwhile; the
//     owner then takes the current one under its lock. What body throws
//     propagates, after the slot is given back.
//   - replace and clear run under the owner's mutex, the same one every time
//     (`held`, which the analysis checks is held), and allocate nothing. A new
//     service needs a holder: a free pooled one, or else a spare from the heap,
//     which the caller makes before, outside the lock, when needsSpare says every
//     pooled one is still in use (see below), so that running out of memory
//     throws std::bad_alloc with nothing changed. A spare not taken stays with
//     the caller.
//   - The replaced service is released when its Retired goes, which the caller
//     lets happen after its lock: then, on that thread, unless a request still
//     uses it; otherwise by the last such request as it finishes, on that
//     request's thread. Either way with no lock held: its destructor may call the
//     owner again.
//   - Requests on different threads share no written cache line: a request
//     writes only its own slot's line, and reads `published` and its holder's
//     `service`, which only replace and the release write; a request handed the
//     release of a replaced service also drops its share on that holder's
//     `users`, a line of its own that no lookup reads.
//   - Destroyed only when no request runs any more; it then releases the
//     service still published.
//
// How. `published` points at a Holder that owns one reference to the service.
// A request marks the holder it is about to use in a hazard slot of its thread's
// own (the slot of the thread's number, round the table), then checks that the
// holder is still the published one; if so it uses it, else it follows the new
// one once more before it gives up. retire, after the replacement, scans the
// slots: a slot that holds the retired holder is handed the release (its low
// bit set), and the last of the retiring thread and the requests so handed to
// let go of the holder releases the service. `users` counts them.
//
// Memory order, where it matters:
//   1. The mark (a sequentially consistent compare-exchange) before the check
//      (a sequentially consistent load of `published`), against replace's
//      exchange of `published` before retire's loads of the slots (both
//      sequentially consistent): a store then a load on each side, which only a
//      single total order keeps apart. Either the scan sees the mark, and hands
//      the request the release, or the check sees the replacement, and the
//      request does not use the holder. With acquire and release alone both could
//      miss, and the service would be released under a request that uses it.
//   2. The check is also the acquire that makes the holder's `service`, written
//      before the exchange that published it, visible to the request. The first
//      load of `published` in use needs no order: it only names a candidate,
//      whose service is read only once the check has returned it.
//   3. Clearing a slot (exchange, acquire and release): its release makes the
//      request's reads of the service happen before a retire that reads the
//      cleared slot and releases the service; its acquire, when it finds the
//      release handed over, orders retire's fetch_add of `users` before the
//      request's fetch_sub. The hand-over compare-exchange releases that
//      fetch_add for it, so the fetch_add itself needs no order.
//   4. `users.fetch_sub` (acquire and release): whoever drops the last share
//      sees every other user's reads of the service before it destroys it.
//   5. A pooled holder's `free`: stored with release after its service is
//      dropped, loaded with acquire before replace writes the next service into
//      it, so the two writes of `service` are ordered. A holder becomes taken
//      (free cleared) only under the owner's lock: one that needsSpare sees free
//      stays free until replace takes it.
//
// Reusing a pooled holder (ABA). A request compares against a holder's address
// twice, and a pooled holder may be freed and published again, for another
// service, between a request's first load of `published` and its check:
//   - The check after marking: if it finds the reused holder published again,
//     the request uses the holder's new service. That is the service published at
//     the check, the one a request starting then would use; and the mark was made
//     before the check, so a retire of the holder's new life, whose exchange comes
//     after the check in the single order, sees the mark (point 1). Nothing is
//     read through the old address before the check, so nothing of the old
//     service is touched.
//   - A mark in the scan: a holder is not freed, and so not reused, before the
//     retire of its current life has ended, since retire keeps a share until its
//     end; so a slot that holds the retired holder's address during that retire
//     was marked by a request that either uses that life (and gets the release)
//     or will find at its check that the holder is no longer published, and gives
//     the share it was handed back as it clears the slot. A mark made while the
//     holder was free, and found by a retire of a later life, is handed a share
//     of that life and gives it back the same way. Every share handed out is
//     given back exactly once, by the compare-exchanges and exchanges on the slot,
//     which are totally ordered.
// The handed-over bit is the low bit of a holder's address: holders are aligned
// to a cache line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <connector/detail/Mutex.hpp>

namespace connector::us_common {

// The points at which tests force interleavings (see PublishedService's Probe):
// each is called on the thread that reaches it, and does nothing here. `holder`
// is the address of the holder the request is about to use.
struct NoPublishProbe {
  // In use, before the slot is marked with `holder`.
  static void beforeMark(const void* /*holder*/) {}
  // In use, after the slot is marked with `holder` and before the check of `published`.
  static void beforeCheck(const void* /*holder*/) {}
  // In retire, after the shares are taken for the slots that hold the retired
  // holder and before any slot is handed the release.
  static void beforeHandOver() {}
};

// What use did; see the top of this file.
enum class Lookup { Used, None, Missed };

template <class T, class Probe = NoPublishProbe>
class PublishedService {
  struct Holder;

 public:
  static constexpr std::size_t slotCount = 64;  // hazard slots; threads beyond share them
  static constexpr std::size_t poolSize = 4;    // pooled holders; beyond, a spare from the heap

  // A heap holder for replace, made by makeSpare when needsSpare holds.
  using Spare = std::unique_ptr<Holder>;

  // What a replace took out of `published`, retired when this goes: declared by
  // the caller before its lock, so that it goes after it (also when an error
  // leaves the caller).
  class Retired {
   public:
    explicit Retired(PublishedService& from) noexcept : from(from) {}
    ~Retired() { from.retire(holder); }
    Retired(const Retired&) = delete;
    Retired& operator=(const Retired&) = delete;

   private:
    friend class PublishedService;
    PublishedService& from;
    Holder* holder = nullptr;
  };

  PublishedService() = default;
  PublishedService(const PublishedService&) = delete;
  PublishedService& operator=(const PublishedService&) = delete;
  ~PublishedService() {
    if (Holder* const last = published.exchange(nullptr)) {
      release(last);
    }
  }

  // PublishedService::use
  //
  // See the top of this file. Takes no lock and allocates nothing.
  template <class F>
  Lookup use(F&& body) {
    Holder* seen = published.load(std::memory_order_relaxed);  // a candidate; see point 2
    if (!seen) {
      return Lookup::None;
    }
    Slot& slot = slots[slotIndex()];
    // A service replaced meanwhile is followed once more: a request that meets a
    // replacement does not queue on the owner's lock, which the replacing thread
    // holds (nor make it wake this thread as it unlocks).
    for (int attempt = 0; attempt < 2 && seen != nullptr; ++attempt) {
      Probe::beforeMark(seen);
      std::uintptr_t expected = 0;
      if (!slot.held.compare_exchange_strong(expected, address(seen))) {
        break;  // the slot is in use
      }
      const SlotClear clear{slot, seen};
      Probe::beforeCheck(seen);
      Holder* const now = published.load();  // the check; see points 1 and 2
      if (now == seen) {
        std::forward<F>(body)(*seen->service);
        return Lookup::Used;
      }
      seen = now;
    }
    return Lookup::Missed;
  }

  // PublishedService::needsSpare
  //
  // Whether a replace with a service now would need a spare: every pooled holder
  // is still in use. Under `held`, the owner's mutex; a pooled holder seen free
  // here stays free until a replace under it takes it (it may become free
  // meanwhile; then a spare made for it goes unused).
  bool needsSpare([[maybe_unused]] const connector::detail::Mutex& held) const CONNECTOR_REQUIRES(held) {
    for (const Holder& holder : pool) {
      if (holder.free.load(std::memory_order_acquire)) {
        return false;
      }
    }
    return true;
  }

  // PublishedService::makeSpare
  //
  // A holder from the heap, for a replace that needsSpare says needs one. Called
  // without the owner's lock. Throws std::bad_alloc when there is no memory.
  static Spare makeSpare() { return std::make_unique<Holder>(); }

  // PublishedService::replace
  //
  // Publishes `next` (an empty pointer publishes nothing) in a free pooled
  // holder, or else in `spare`, which must then hold one (see needsSpare), and
  // puts the holder it replaces into `old`, which must be empty. Under `held`,
  // the owner's mutex; allocates nothing and releases nothing: `old` does, as it
  // goes.
  void replace([[maybe_unused]] const connector::detail::Mutex& held, const std::shared_ptr<T>& next, Spare& spare,
               Retired& old) noexcept CONNECTOR_REQUIRES(held) {
    Holder* const holder = next ? holderFor(next, spare) : nullptr;
    old.holder = published.exchange(holder);  // point 1
  }

  // PublishedService::clear: replace with nothing; needs no spare.
  void clear([[maybe_unused]] const connector::detail::Mutex& held, Retired& old) noexcept CONNECTOR_REQUIRES(held) {
    old.holder = published.exchange(nullptr);
  }

  // PublishedService::current
  //
  // A copy of the published service, or an empty pointer. Under `held`, the
  // owner's mutex, under which the published holder cannot be replaced, and so
  // stays alive.
  std::shared_ptr<T> current([[maybe_unused]] const connector::detail::Mutex& held) const CONNECTOR_REQUIRES(held) {
    const Holder* const holder = published.load(std::memory_order_relaxed);
    return holder ? holder->service : nullptr;
  }

  // Whether nothing is published; under `held`, the owner's mutex.
  bool empty([[maybe_unused]] const connector::detail::Mutex& held) const CONNECTOR_REQUIRES(held) {
    return published.load(std::memory_order_relaxed) == nullptr;
  }

 private:
  static constexpr std::size_t cacheLine = 64;

  // The service as the ready path reads it. `users` counts who may still release
  // it: one while it is published (then the retiring thread), plus one for each
  // hazard slot that retire found using it.
  struct Holder {
    std::shared_ptr<T> service;    // written only while no request can reach the holder
    std::atomic<bool> free{true};  // pooled holders: may be reused; see point 5
    bool pooled = true;
    // On a cache line of its own: every request reads `service`, and the locked
    // operations of a release would take that line from them.
    alignas(cacheLine) std::atomic<std::size_t> users{0};
  };

  // One hazard slot: the address of the holder a request uses, with the low bit
  // set once retire has handed that request the release. Each sits on a cache
  // line of its own.
  struct alignas(cacheLine) Slot {
    std::atomic<std::uintptr_t> held{0};
  };
  static constexpr std::uintptr_t handedOver = 1;
  static_assert(alignof(Holder) > handedOver, "a holder's address leaves the handed-over bit free");

  static std::uintptr_t address(Holder* holder) noexcept { return reinterpret_cast<std::uintptr_t>(holder); }

  // This thread's slot, fixed for the thread's life.
  static std::size_t slotIndex() noexcept {
    static std::atomic<std::size_t> nextThread{0};
    thread_local const std::size_t index = nextThread.fetch_add(1, std::memory_order_relaxed) % slotCount;
    return index;
  }

  // A holder for `service`: a free pooled one, or else `spare`. Under the owner's
  // lock (see needsSpare).
  Holder* holderFor(const std::shared_ptr<T>& service, Spare& spare) noexcept {
    for (Holder& holder : pool) {
      if (holder.free.load(std::memory_order_acquire)) {
        holder.free.store(false, std::memory_order_relaxed);
        holder.service = service;
        holder.users.store(1, std::memory_order_relaxed);
        return &holder;
      }
    }
    Holder* const made = spare.release();
    made->service = service;
    made->users.store(1, std::memory_order_relaxed);
    made->pooled = false;
    return made;
  }

  // Drops `shares` shares of a holder; the last one releases the service, on
  // this thread (its destructor may call back: no lock is held here).
  static void release(Holder* holder, std::size_t shares = 1) noexcept {
    if (holder->users.fetch_sub(shares, std::memory_order_acq_rel) != shares) {  // point 4
      return;
    }
    if (!holder->pooled) {
      delete holder;
      return;
    }
    std::shared_ptr<T> last = std::move(holder->service);
    last.reset();
    holder->free.store(true, std::memory_order_release);  // point 5
  }

  // Clears a request's slot; if retire handed it the release meanwhile, it drops
  // its share.
  struct SlotClear {
    Slot& slot;
    Holder* holder;
    ~SlotClear() {
      if (slot.held.exchange(0, std::memory_order_acq_rel) != address(holder)) {  // point 3
        release(holder);
      }
    }
  };

  // Releases a replaced holder: every request that still uses it gets a share of
  // the release, and the last one to finish (this call, or a request) releases
  // the service. One pass loads every slot, with no locked operation among the
  // loads (so that the misses on the requests' lines overlap), and notes the slots
  // that hold `old`; the shares for those are taken at once and the unused ones
  // given back at the end, with the one publication held: two locked operations
  // on the holder instead of one or two per slot that uses it. Until then the
  // shares kept here hold `users` above zero, so no request that was handed one
  // can release it early.
  void retire(Holder* old) noexcept {
    if (!old) {
      return;
    }
    // A slot that does not hold `old` when the pass loads it never needs it
    // handed over: a request that marks it later sees the replacement at its
    // check and does not use `old` (point 1).
    static_assert(slotCount <= 64, "one bit per slot");
    std::uint64_t holding = 0;
    std::size_t found = 0;
    for (std::size_t index = 0; index != slotCount; ++index) {
      if (slots[index].held.load() == address(old)) {
        holding |= std::uint64_t{1} << index;
        ++found;
      }
    }
    if (found == 0) {
      release(old);
      return;
    }
    old->users.fetch_add(found, std::memory_order_relaxed);  // point 3
    Probe::beforeHandOver();
    std::size_t handed = 0;
    for (std::size_t index = 0; holding != 0; ++index, holding >>= 1U) {
      std::uintptr_t expected = address(old);
      if ((holding & 1U) != 0 &&
          slots[index].held.compare_exchange_strong(expected, address(old) | handedOver, std::memory_order_acq_rel)) {
        ++handed;
      }
    }
    release(old, found - handed + 1);
  }

  // The published holder (null: none). Replaced only under the owner's mutex;
  // read without it by use. On a line of its own: every request reads it.
  alignas(cacheLine) std::atomic<Holder*> published{nullptr};
  std::array<Slot, slotCount> slots{};  // the hazard slots of use
  std::array<Holder, poolSize> pool{};  // holders to reuse; see holderFor
};

}  // namespace connector::us_common
