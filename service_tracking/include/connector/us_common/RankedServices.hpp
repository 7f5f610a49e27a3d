// connector::us_common::RankedServices<T>
//
// The services of T that one framework run has reported as registered, in the
// framework's own order: the highest `service.ranking` first, then the oldest
// (lowest `service.id`). The tracker keeps one set per run and chooses its current
// service from it; nothing here resolves a service.
//
// Each entry is made by `make`, outside any lock of the caller: it reads the
// reference's ranking and id, which calls into the framework, and allocates. The
// operations on the set itself never call the framework, never allocate and never
// destroy an entry: an entry taken out comes back to the caller as a `Node`, to be
// destroyed after the caller's lock is released (the last reference to an
// unregistered service may hold the service object, whose destructor is foreign
// code). So the set may live under the tracker's mutex.
//
// Entries are matched by reference equality (the same service registration), which
// holds for a reference whose service has since been unregistered and needs none of
// its properties. An entry may be marked unavailable when resolving it yielded
// nothing; best() passes over marked entries until retryAll() clears the marks.
// The owner may also mark an entry as being resolved (`resolving`), which the set
// carries along and ignores.
//
// Not synchronised; the owner guards it.
#pragma once

#include <cstdint>
#include <list>
#include <utility>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/ServiceReference.h>

namespace connector::us_common {

template <class T>
class RankedServices {
 public:
  struct Entry {
    cppmicroservices::ServiceReference<T> reference;
    int ranking = 0;
    long id = 0;
    bool unavailable = false;  // resolving it yielded nothing; skipped until retryAll
    // Given by insert, unique for the set's life: it names the entry without a
    // pointer that a later entry could reuse.
    std::uint64_t stamp = 0;
    // A GetService of it is in flight (the owner's mark: the set keeps it, through
    // reranks, and never reads it). best() still returns such an entry.
    bool resolving = false;
  };
  // One entry in a list of its own, made outside the owner's lock and spliced in
  // (or out) without allocating.
  using Node = std::list<Entry>;

  // RankedServices::make
  //
  // An entry for `reference`, which must be valid (the framework's properties of an
  // emptied reference cannot be read). A ranking that is missing or not an int
  // counts as 0, as the framework counts it. Throws what the framework's property
  // lookup and the allocation throw.
  static Node make(const cppmicroservices::ServiceReference<T>& reference) {
    Node node;
    node.push_back(Entry{reference, rankingOf(reference), idOf(reference), false, 0});
    return node;
  }

  // The ranking the framework orders `reference` by; `reference` must be valid.
  static int rankingOf(const cppmicroservices::ServiceReference<T>& reference) {
    const cppmicroservices::Any ranking = reference.GetProperty(cppmicroservices::Constants::SERVICE_RANKING);
    if (const int* value = ranking.Empty() ? nullptr : cppmicroservices::any_cast<int>(&ranking)) {
      return *value;
    }
    return 0;
  }

  // RankedServices::insert
  //
  // Adds the entry of `node` (one made by make) in its place, with a new stamp;
  // `node` is left empty. A service the set holds already (reported twice, by a
  // start's scan and by its event) is kept once: the known entry takes the new
  // ranking, and `node` keeps the duplicate for the caller to destroy. Returns
  // whether the set changed.
  bool insert(Node& node) noexcept {
    Entry& added = node.front();
    if (const auto known = find(added.reference); known != entries.end()) {
      return rerank(known, added.ranking);
    }
    added.stamp = ++stamps;
    entries.splice(placeFor(added), node, node.begin());
    return true;
  }

  // RankedServices::remove
  //
  // Takes out the entry of `reference`'s service, if the set holds it, and returns
  // it (empty when the set did not hold it).
  Node remove(const cppmicroservices::ServiceReference<T>& reference) noexcept {
    Node taken;
    if (const auto known = find(reference); known != entries.end()) {
      taken.splice(taken.end(), entries, known);
    }
    return taken;
  }

  // RankedServices::rerank
  //
  // Moves the entry of `reference`'s service to the place `ranking` gives it.
  // Returns whether its ranking changed (false, too, for a service the set does
  // not hold).
  bool rerank(const cppmicroservices::ServiceReference<T>& reference, int ranking) noexcept {
    const auto known = find(reference);
    return known != entries.end() && rerank(known, ranking);
  }

  // The entry stamped `stamp`, or null when the set no longer holds it.
  Entry* find(std::uint64_t stamp) noexcept {
    for (Entry& entry : entries) {
      if (entry.stamp == stamp) {
        return &entry;
      }
    }
    return nullptr;
  }

  // The best entry not marked unavailable, or null.
  Entry* best() noexcept {
    for (Entry& entry : entries) {
      if (!entry.unavailable) {
        return &entry;
      }
    }
    return nullptr;
  }

  // Whether `entry` (an entry of this set) is the one best() returns.
  bool isBest(const Entry* entry) noexcept { return entry != nullptr && best() == entry; }

  // Whether the set holds `entry`, an entry pointer obtained from it earlier.
  bool holds(const Entry* entry) const noexcept {
    for (const Entry& held : entries) {
      if (&held == entry) {
        return true;
      }
    }
    return false;
  }

  // Takes out `entry`, an entry of this set.
  Node take(const Entry* entry) noexcept {
    Node taken;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (&*it == entry) {
        taken.splice(taken.end(), entries, it);
        break;
      }
    }
    return taken;
  }

  // Clears every unavailable mark; returns whether there was one.
  bool retryAll() noexcept {
    bool cleared = false;
    for (Entry& entry : entries) {
      cleared = cleared || entry.unavailable;
      entry.unavailable = false;
    }
    return cleared;
  }

  bool empty() const noexcept { return entries.empty(); }

  // Every entry, best first.
  const Node& inOrder() const noexcept { return entries; }

  // Takes out every entry.
  Node takeAll() noexcept { return std::exchange(entries, Node()); }

 private:
  using Iterator = typename Node::iterator;

  static long idOf(const cppmicroservices::ServiceReference<T>& reference) {
    return cppmicroservices::any_cast<long>(reference.GetProperty(cppmicroservices::Constants::SERVICE_ID));
  }

  // Whether `a` comes before `b` in the framework's order.
  static bool before(const Entry& a, const Entry& b) noexcept {
    return a.ranking != b.ranking ? a.ranking > b.ranking : a.id < b.id;
  }

  Iterator find(const cppmicroservices::ServiceReference<T>& reference) noexcept {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->reference == reference) {
        return it;
      }
    }
    return entries.end();
  }

  // The position before which `entry` belongs.
  Iterator placeFor(const Entry& entry) noexcept {
    auto it = entries.begin();
    while (it != entries.end() && !before(entry, *it)) {
      ++it;
    }
    return it;
  }

  bool rerank(Iterator known, int ranking) noexcept {
    if (known->ranking == ranking) {
      return false;
    }
    Node moving;
    moving.splice(moving.end(), entries, known);
    moving.front().ranking = ranking;
    entries.splice(placeFor(moving.front()), moving, moving.begin());
    return true;
  }

  Node entries;              // best first
  std::uint64_t stamps = 0;  // the last stamp given
};

}  // namespace connector::us_common
