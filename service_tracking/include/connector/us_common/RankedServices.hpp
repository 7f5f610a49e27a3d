// connector::us_common::RankedServices<T>
//
// The services of T that one framework run has reported as registered, in the
// framework's own order: the highest `service.ranking` first, then the oldest
// (lowest `service.id`). The tracker keeps one set per run and chooses its current
// service from it; nothing here resolves a service.
//
//   static Node make(reference);                 outside the owner's lock: reads properties, allocates
//   static int rankingOf(reference);             outside it: reads a property
//   bool insert(Node&);  Node remove(reference);  bool rerank(reference, ranking);
//   Entry* find(stamp);  Entry* best();  bool isBest(entry);  void markUnavailable(entry);
//   bool retryAll();  Node take(entry);  Node takeAll();  bool empty();
//
// Each entry is made by `make`, outside any lock of the caller: it reads the
// reference's ranking and id, which calls into the framework, and allocates. The
// operations on the set itself never allocate, never destroy an entry and, of the
// framework, call only a reference's hash and equality, which read the reference's
// own data and take none of the framework's locks (see Matching). An entry taken
// out comes back to the caller as a `Node`, to be destroyed after the caller's
// lock is released (the last reference to an unregistered service may hold the
// service object, whose destructor is foreign code). So the set may live under the
// tracker's mutex.
//
// Cost. Every operation on the set is O(log N) for N entries, or better: a
// registration, a withdrawal and a ranking change never walk the set, so a run
// with thousands of services costs the tracker's lock no more per event than one
// with a few. retryAll costs O(log N) per mark it clears (each mark was a failed
// resolution, a call into a provider).
//
// How. A Node is the set's storage: every entry sits in a node of one of two
// ordered trees, the available entries in the framework's order and the entries
// marked unavailable (in the same order), and is indexed by two more trees of
// pointers to it, by its registration (the reference's hash) and by its stamp.
// `make` builds the four tree nodes of one entry in a Node of its own; the set
// moves tree nodes between its trees and a Node with C++17's node handles
// (extract and insert), which neither allocate nor free, and an entry keeps its
// address while its node moves. The trees are multi-trees, so an insertion never
// fails (and never hands a node back to be destroyed); the order's keys are made
// unique by the stamp.
//
// Matching. Entries are matched by reference equality (the same service
// registration), which holds for a reference whose service has since been
// unregistered: the framework keeps such a reference's registration data, so its
// hash (of that data's address) and equality stay as they were, and so do its
// properties. A reference emptied by a conversion made after the unregistration
// hashes as a default one and equals no entry. The hash only narrows the search;
// equality decides.
//
// Marks. An entry may be marked unavailable when resolving it yielded nothing
// (markUnavailable); best() passes over marked entries until retryAll() clears the
// marks. A mark moves the entry to the marked tree, so best() is the first
// available entry, whatever was marked.
//
// Not synchronised; the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/ServiceReference.h>

namespace connector::us_common {

template <class T>
class RankedServices {
 public:
  using Reference = cppmicroservices::ServiceReference<T>;

  // Whether an entry is marked unavailable: read by anyone, set only by the set
  // (markUnavailable, retryAll), which keeps marked entries apart.
  class Mark {
   public:
    operator bool() const noexcept { return marked; }  // read as the bool it is

   private:
    friend class RankedServices;
    Mark& operator=(bool value) noexcept {
      marked = value;
      return *this;
    }
    bool marked = false;
  };

  struct Entry {
    Reference reference;
    int ranking = 0;
    long id = 0;
    Mark unavailable;  // resolving it yielded nothing; skipped until retryAll
    // Given by insert, unique for the set's life: it names the entry without a
    // pointer that a later entry could reuse.
    std::uint64_t stamp = 0;
    // A GetService of this entry is in flight. Set and cleared by the owner; the
    // set does not read it: best() returns an entry in flight like any other.
    bool resolving = false;
    std::size_t registration = 0;  // the reference's hash, made by make: the key of the index by registration
  };

 private:
  // An entry's key in the order trees: the framework's order, then the stamp.
  struct Rank {
    int ranking;
    long id;
    std::uint64_t stamp;
  };
  struct Before {
    bool operator()(const Rank& a, const Rank& b) const noexcept {
      if (a.ranking != b.ranking) {
        return a.ranking > b.ranking;
      }
      return a.id != b.id ? a.id < b.id : a.stamp < b.stamp;
    }
  };
  using Order = std::multimap<Rank, Entry, Before>;

  // The indexes: pointers to entries held by an Order of the same Node.
  struct ByRegistration {
    using is_transparent = void;
    bool operator()(const Entry* a, const Entry* b) const noexcept { return a->registration < b->registration; }
    bool operator()(const Entry* a, std::size_t b) const noexcept { return a->registration < b; }
    bool operator()(std::size_t a, const Entry* b) const noexcept { return a < b->registration; }
  };
  struct ByStamp {
    using is_transparent = void;
    bool operator()(const Entry* a, const Entry* b) const noexcept { return a->stamp < b->stamp; }
    bool operator()(const Entry* a, std::uint64_t b) const noexcept { return a->stamp < b; }
    bool operator()(std::uint64_t a, const Entry* b) const noexcept { return a < b->stamp; }
  };

 public:
  // Entries held outside the set: one made by make, or those taken out. Movable;
  // destroying it destroys its entries (after the owner's lock).
  class Node {
   public:
    bool empty() const noexcept { return available.empty() && marked.empty(); }
    std::size_t size() const noexcept { return available.size() + marked.size(); }

   private:
    friend class RankedServices;
    Order available;  // best first
    Order marked;     // marked unavailable, in the same order
    std::multiset<Entry*, ByRegistration> byRegistration;
    std::multiset<Entry*, ByStamp> byStamp;
  };

  // RankedServices::make
  //
  // An entry for `reference`, which must be valid (the framework's properties of an
  // emptied reference cannot be read). A ranking that is missing or not an int
  // counts as 0, as the framework counts it. Throws what the framework's property
  // lookup and the allocations throw.
  static Node make(const Reference& reference) {
    Node node;
    Entry entry;
    entry.reference = reference;
    entry.ranking = rankingOf(reference);
    entry.id = idOf(reference);
    entry.registration = std::hash<Reference>()(reference);
    const auto made = node.available.emplace(Rank{entry.ranking, entry.id, 0}, std::move(entry));
    node.byRegistration.insert(&made->second);
    node.byStamp.insert(&made->second);
    return node;
  }

  // The ranking the framework orders `reference` by; `reference` must be valid.
  static int rankingOf(const Reference& reference) {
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
    Entry& added = node.available.begin()->second;
    if (Entry* const known = lookup(added.reference, added.registration)) {
      return rerank(*known, added.ranking);
    }
    added.stamp = ++stamps;
    auto order = node.available.extract(node.available.begin());
    order.key().stamp = added.stamp;
    entries.available.insert(std::move(order));
    entries.byRegistration.insert(node.byRegistration.extract(node.byRegistration.begin()));
    entries.byStamp.insert(node.byStamp.extract(node.byStamp.begin()));
    return true;
  }

  // RankedServices::remove
  //
  // Takes out the entry of `reference`'s service, if the set holds it, and returns
  // it (empty when the set did not hold it). `reference` may be one whose service
  // has been unregistered since.
  Node remove(const Reference& reference) noexcept {
    Entry* const known = lookup(reference, std::hash<Reference>()(reference));
    return known != nullptr ? take(known) : Node();
  }

  // RankedServices::rerank
  //
  // Moves the entry of `reference`'s service to the place `ranking` gives it.
  // Returns whether its ranking changed (false, too, for a service the set does
  // not hold).
  bool rerank(const Reference& reference, int ranking) noexcept {
    Entry* const known = lookup(reference, std::hash<Reference>()(reference));
    return known != nullptr && rerank(*known, ranking);
  }

  // The entry stamped `stamp`, or null when the set no longer holds it.
  Entry* find(std::uint64_t stamp) noexcept {
    const auto found = entries.byStamp.find(stamp);
    return found == entries.byStamp.end() ? nullptr : *found;
  }

  // The best entry not marked unavailable, or null.
  Entry* best() noexcept { return entries.available.empty() ? nullptr : &entries.available.begin()->second; }

  // Whether `entry` (an entry of this set, or null) is the one best() returns.
  bool isBest(const Entry* entry) noexcept { return entry != nullptr && best() == entry; }

  // RankedServices::markUnavailable
  //
  // Marks `entry`, an entry of this set: best() passes over it until retryAll.
  void markUnavailable(Entry* entry) noexcept {
    if (entry->unavailable) {
      return;
    }
    auto moving = entries.available.extract(entries.available.find(rankOf(*entry)));
    moving.mapped().unavailable = true;
    entries.marked.insert(std::move(moving));
  }

  // Takes out `entry`, an entry of this set.
  Node take(const Entry* entry) noexcept {
    Node taken;
    Order& from = entry->unavailable ? entries.marked : entries.available;
    Order& to = entry->unavailable ? taken.marked : taken.available;
    to.insert(from.extract(from.find(rankOf(*entry))));
    auto sameRegistration = entries.byRegistration.equal_range(entry->registration);
    while (*sameRegistration.first != entry) {
      ++sameRegistration.first;
    }
    taken.byRegistration.insert(entries.byRegistration.extract(sameRegistration.first));
    taken.byStamp.insert(entries.byStamp.extract(entries.byStamp.find(entry->stamp)));
    return taken;
  }

  // Clears every unavailable mark; returns whether there was one.
  bool retryAll() noexcept {
    if (entries.marked.empty()) {
      return false;
    }
    while (!entries.marked.empty()) {
      auto moving = entries.marked.extract(entries.marked.begin());
      moving.mapped().unavailable = false;
      entries.available.insert(std::move(moving));
    }
    return true;
  }

  bool empty() const noexcept { return entries.empty(); }

  // Calls visit(entry) for every entry, best first, marked ones at their place.
  template <class Visit>
  void visitInOrder(Visit&& visit) const {
    auto available = entries.available.begin();
    auto marked = entries.marked.begin();
    while (available != entries.available.end() || marked != entries.marked.end()) {
      const bool takeMarked = available == entries.available.end() ||
                              (marked != entries.marked.end() && Before()(marked->first, available->first));
      visit((takeMarked ? marked++ : available++)->second);
    }
  }

  // Takes out every entry.
  Node takeAll() noexcept { return std::exchange(entries, Node()); }

 private:
  static long idOf(const Reference& reference) {
    return cppmicroservices::any_cast<long>(reference.GetProperty(cppmicroservices::Constants::SERVICE_ID));
  }

  static Rank rankOf(const Entry& entry) noexcept { return Rank{entry.ranking, entry.id, entry.stamp}; }

  // The entry of `reference`'s service, whose hash is `registration`, or null.
  Entry* lookup(const Reference& reference, std::size_t registration) noexcept {
    for (auto [candidate, end] = entries.byRegistration.equal_range(registration); candidate != end; ++candidate) {
      if ((*candidate)->reference == reference) {
        return *candidate;
      }
    }
    return nullptr;
  }

  bool rerank(Entry& known, int ranking) noexcept {
    if (known.ranking == ranking) {
      return false;
    }
    Order& in = known.unavailable ? entries.marked : entries.available;
    auto moving = in.extract(in.find(rankOf(known)));
    moving.key().ranking = ranking;
    moving.mapped().ranking = ranking;
    in.insert(std::move(moving));
    return true;
  }

  Node entries;              // every entry of the set
  std::uint64_t stamps = 0;  // the last stamp given
};

}  // namespace connector::us_common
