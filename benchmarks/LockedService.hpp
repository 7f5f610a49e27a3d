// connector::bench::LockedService<T>: the published service's interface
// (us_common::PublishedService, service_tracking/) over one mutex, the scheme the
// lock-free lookup replaced, kept only to measure what the lock-free one saves.
// A request copies the service's shared_ptr under the mutex and uses the copy
// after it; the last copy to go releases a replaced service, on its thread, as the
// lock-free scheme does. Every request on every thread writes the mutex's line and
// the service's reference count.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <connector/detail/Mutex.hpp>
#include <connector/us_common/PublishedService.hpp>

namespace connector::bench {

template <class T>
class LockedService {
 public:
  struct NoHolder {};
  using Spare = std::unique_ptr<NoHolder>;  // a replace never needs one

  class Retired {
   public:
    explicit Retired(LockedService&) noexcept {}

   private:
    friend class LockedService;
    std::shared_ptr<T> service;  // released as this goes, after the owner's lock
  };

  template <class F>
  us_common::Lookup use(F&& body) {
    std::shared_ptr<T> copy;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      copy = service;
    }
    if (!copy) {
      return us_common::Lookup::None;
    }
    std::forward<F>(body)(*copy);
    return us_common::Lookup::Used;
  }

  bool needsSpare([[maybe_unused]] const connector::detail::Mutex& held) const CONNECTOR_REQUIRES(held) {
    return false;
  }
  static Spare makeSpare() { return nullptr; }

  void replace([[maybe_unused]] const connector::detail::Mutex& held, const std::shared_ptr<T>& next, Spare&,
               Retired& old) noexcept CONNECTOR_REQUIRES(held) {
    const std::lock_guard<std::mutex> lock(mutex);
    old.service = std::exchange(service, next);
  }
  void clear(const connector::detail::Mutex& held, Retired& old) noexcept CONNECTOR_REQUIRES(held) {
    Spare none;
    replace(held, nullptr, none, old);
  }
  std::shared_ptr<T> current([[maybe_unused]] const connector::detail::Mutex& held) CONNECTOR_REQUIRES(held) {
    const std::lock_guard<std::mutex> lock(mutex);
    return service;
  }
  bool empty(const connector::detail::Mutex& held) CONNECTOR_REQUIRES(held) { return current(held) == nullptr; }

 private:
  std::mutex mutex;  // guards service; taken by every request, and by replace under the owner's lock
  std::shared_ptr<T> service;
};

}  // namespace connector::bench
