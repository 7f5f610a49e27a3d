// connector::detail::Mutex, MutexLock, UniqueLock and CondVar: the library's
// internal locks, annotated for clang's thread-safety analysis
// (-Wthread-safety), which then checks at compile time that every member marked
// CONNECTOR_GUARDED_BY(m) is touched only with m held, and that every function
// marked CONNECTOR_REQUIRES(m) is called only with it held. With other compilers
// the annotations expand to nothing and the types are std::mutex,
// std::lock_guard and std::unique_lock under other names, at no cost.
//
// The exported future's state keeps std::mutex: its layout is shared with modules
// built from other versions of its header.
//
// CONNECTOR_ACQUIRED_BEFORE/AFTER declare a lock order that clang checks only
// between locks held in one function body (and only with -Wthread-safety-beta).
// The library's locks nest only across calls (a caller's lock around a future
// state's, one state's around a new result state's, each taken inside the
// state's own functions), so their order is stated where each is declared.
//
// How a member is annotated:
//   Mutex mutex;                                  // what it guards, its rank
//   int count CONNECTOR_GUARDED_BY(mutex) = 0;
//   void step() CONNECTOR_REQUIRES(mutex);        // called with mutex held
//   void call() CONNECTOR_EXCLUDES(mutex);        // takes it, or calls out
// A function that the analysis cannot follow (a lock handed between objects) is
// marked CONNECTOR_NO_THREAD_SAFETY_ANALYSIS with a comment saying why it is
// sound.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define CONNECTOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CONNECTOR_THREAD_ANNOTATION(x)
#endif

#define CONNECTOR_CAPABILITY(name) CONNECTOR_THREAD_ANNOTATION(capability(name))
#define CONNECTOR_SCOPED_CAPABILITY CONNECTOR_THREAD_ANNOTATION(scoped_lockable)
#define CONNECTOR_GUARDED_BY(m) CONNECTOR_THREAD_ANNOTATION(guarded_by(m))
#define CONNECTOR_PT_GUARDED_BY(m) CONNECTOR_THREAD_ANNOTATION(pt_guarded_by(m))
#define CONNECTOR_REQUIRES(...) CONNECTOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CONNECTOR_EXCLUDES(...) CONNECTOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CONNECTOR_ACQUIRE(...) CONNECTOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CONNECTOR_RELEASE(...) CONNECTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CONNECTOR_TRY_ACQUIRE(...) CONNECTOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define CONNECTOR_ACQUIRED_BEFORE(...) CONNECTOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define CONNECTOR_ACQUIRED_AFTER(...) CONNECTOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define CONNECTOR_NO_THREAD_SAFETY_ANALYSIS CONNECTOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace connector::detail {

class CondVar;
class UniqueLock;

// A std::mutex the analysis knows as a capability.
class CONNECTOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() CONNECTOR_ACQUIRE() { mutex.lock(); }
  void unlock() CONNECTOR_RELEASE() { mutex.unlock(); }
  bool try_lock() CONNECTOR_TRY_ACQUIRE(true) { return mutex.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mutex;
};

// std::lock_guard over a Mutex: held from construction to destruction.
class CONNECTOR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) CONNECTOR_ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
  ~MutexLock() CONNECTOR_RELEASE() { mutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex;
};

// std::unique_lock over a Mutex: taken at construction, and may be released and
// taken again (unlock/lock) before it goes; a CondVar waits on it.
class CONNECTOR_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) CONNECTOR_ACQUIRE(mutex) : lock_(mutex.mutex) {}
  ~UniqueLock() CONNECTOR_RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() CONNECTOR_ACQUIRE() { lock_.lock(); }
  void unlock() CONNECTOR_RELEASE() { lock_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// std::condition_variable for a UniqueLock. A wait releases the lock while it
// sleeps and holds it again when it returns, which the analysis, seeing the lock
// held before and after, needs no annotation for.
class CondVar {
 public:
  template <class Predicate>
  void wait(UniqueLock& lock, Predicate done) {
    condition.wait(lock.lock_, std::move(done));
  }
  void notify_all() noexcept { condition.notify_all(); }
  void notify_one() noexcept { condition.notify_one(); }

 private:
  std::condition_variable condition;
};

}  // namespace connector::detail
