// What the published-service tests share: a service that records where it was
// released and refuses use after that; an owner that drives a PublishedService
// the way the tracker does (replace under its mutex, a spare made outside it, the
// replaced service retired after it; a request that misses takes the current
// service under the lock); and requests held inside their use.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Latch.hpp"

#include <connector/detail/Mutex.hpp>
#include <connector/us_common/PublishedService.hpp>

namespace connector::testing {

// Where and how often one service was released.
struct Release {
  std::atomic<int> count{0};
  std::thread::id on;  // written before count
};

class Recorded {
 public:
  Recorded(int n, Release& release) : n(n), release(release) {}
  ~Recorded() {
    release.on = std::this_thread::get_id();
    release.count.fetch_add(1);
  }
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;
  int number() const {
    EXPECT_EQ(release.count.load(), 0) << "service " << n << " was used after its release";
    return n;
  }

 private:
  const int n;
  Release& release;
};

// Services 1..count (0 is none), each with its Release.
class Services {
 public:
  explicit Services(std::size_t count) : releases(count + 1) {}
  std::shared_ptr<Recorded> make(int n) {
    return n == 0 ? nullptr : std::make_shared<Recorded>(n, releases[static_cast<std::size_t>(n)]);
  }
  Release& of(int n) { return releases[static_cast<std::size_t>(n)]; }

 private:
  std::vector<Release> releases;
};

template <class Published>
class Owner {
 public:
  // Publishes `next` (empty: clears); its predecessor is retired on this thread
  // after the lock.
  void install(const std::shared_ptr<Recorded>& next) CONNECTOR_EXCLUDES(mutex) {
    typename Published::Retired old(published);
    typename Published::Spare spare;
    connector::detail::UniqueLock lock(mutex);
    while (next && !spare && published.needsSpare(mutex)) {
      lock.unlock();
      spare = Published::makeSpare();
      lock.lock();
    }
    published.replace(mutex, next, spare, old);
  }

  // The number of the service a request uses now (0: none), falling back to the
  // lock when the lookup misses.
  int numberNow() CONNECTOR_EXCLUDES(mutex) {
    int seen = 0;
    if (published.use([&](Recorded& service) { seen = service.number(); }) == us_common::Lookup::Missed) {
      const std::shared_ptr<Recorded> current = currentUnderTheLock();
      seen = current ? current->number() : 0;
    }
    return seen;
  }

  std::shared_ptr<Recorded> currentUnderTheLock() CONNECTOR_EXCLUDES(mutex) {
    const connector::detail::MutexLock lock(mutex);
    return published.current(mutex);
  }

  bool needsSpare() CONNECTOR_EXCLUDES(mutex) {
    const connector::detail::MutexLock lock(mutex);
    return published.needsSpare(mutex);
  }

  connector::detail::Mutex mutex;  // every replace of `published`; nothing is called under it
  Published published;
};

// Requests on other threads, each held inside its use until let go.
class HeldRequests {
 public:
  template <class Owner>
  void enter(Owner& owner) {
    const std::size_t i = entries.size();
    entries.push_back(std::make_unique<Entry>());
    Entry& entry = *entries[i];
    entry.thread = std::thread([&owner, &entry] {
      entry.id = std::this_thread::get_id();
      entry.lookup = owner.published.use([&](Recorded& service) {
        entry.used = service.number();
        entry.inside.countDown();
        EXPECT_TRUE(entry.letGo.wait());
        entry.used = service.number();  // still alive: fails inside number() otherwise
      });
      entry.inside.countDown();  // also when it did not get in
    });
    EXPECT_TRUE(entry.inside.wait());
  }
  // Lets request `i` finish and joins it; returns what it used.
  int finish(std::size_t i) {
    entries[i]->letGo.countDown();
    entries[i]->thread.join();
    EXPECT_EQ(entries[i]->lookup, us_common::Lookup::Used);
    return entries[i]->used;
  }
  std::thread::id threadOf(std::size_t i) const { return entries[i]->id; }
  std::size_t size() const { return entries.size(); }
  ~HeldRequests() {
    for (const auto& entry : entries) {
      entry->letGo.countDown();
      if (entry->thread.joinable()) {
        entry->thread.join();
      }
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::thread::id id;  // the thread's, written before `inside` opens
    Latch inside{1};
    Latch letGo{1};
    us_common::Lookup lookup = us_common::Lookup::None;
    int used = 0;
  };
  std::vector<std::unique_ptr<Entry>> entries;
};

}  // namespace connector::testing
