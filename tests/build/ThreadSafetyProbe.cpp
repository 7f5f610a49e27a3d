// Compiled by the thread_safety_analysis_<case> tests (CMakeLists.txt beside it)
// with the build's own flags, one case at a time (THREAD_SAFETY_PROBE_<case>): a
// case that uses the annotated locks soundly must compile, and one that does not
// must fail with the analysis' diagnostic. If the build's flags lost
// -Wthread-safety or -Werror, or the annotations expanded to nothing, the failing
// cases would compile and their tests fail.
#include <connector/detail/Mutex.hpp>

namespace {

class Counter {
 public:
  int run();

 private:
  void step() CONNECTOR_REQUIRES(mutex) { ++count; }

  connector::detail::Mutex mutex;  // guards count
  connector::detail::CondVar changed;
  int count CONNECTOR_GUARDED_BY(mutex) = 0;
};

int Counter::run() {
#if defined(THREAD_SAFETY_PROBE_write_locked)
  const connector::detail::MutexLock lock(mutex);
  count = 1;
#elif defined(THREAD_SAFETY_PROBE_write_unlocked)
  count = 1;
#elif defined(THREAD_SAFETY_PROBE_read_unlocked)
  return count;
#elif defined(THREAD_SAFETY_PROBE_write_after_unlock)
  connector::detail::UniqueLock lock(mutex);
  lock.unlock();
  count = 1;
#elif defined(THREAD_SAFETY_PROBE_required_call_locked)
  connector::detail::UniqueLock lock(mutex);
  step();
#elif defined(THREAD_SAFETY_PROBE_required_call_unlocked)
  step();
#elif defined(THREAD_SAFETY_PROBE_predicate_annotated)
  connector::detail::UniqueLock lock(mutex);
  changed.wait(lock, [this]() CONNECTOR_REQUIRES(mutex) { return count > 0; });
#elif defined(THREAD_SAFETY_PROBE_predicate_unannotated)
  connector::detail::UniqueLock lock(mutex);
  changed.wait(lock, [this]() { return count > 0; });
#elif defined(THREAD_SAFETY_PROBE_lock_left_held)
  mutex.lock();
  count = 1;
#else
#error "no THREAD_SAFETY_PROBE_<case> defined"
#endif
  return 0;
}

}  // namespace

int main() { return Counter().run(); }
