// connector::us_common::StopGate: keeps the handling of a framework's stop and the
// watcher's own stop apart.
//
// A pass is one call inside the gate: a StopGate::Pass on the caller's stack,
// from its construction to its destruction. A pass that finds the gate open
// enters (it converts to true) and is inside until it is destroyed; one that finds
// it closed does not enter (false), and its call does nothing. The watcher's
// bundle listener makes one for every framework stop it handles, around all it
// does for it, the release of its strong reference to the watcher included.
//
// closeAndWait closes the gate, so no later pass enters, and then waits until
// every pass that entered on another thread has left. Once it returns, no call
// that passed the gate runs elsewhere, apart from the last instructions of a
// Pass's destructor, which touch the gate alone (its owner keeps it alive). It
// does not wait for the passes of its own thread: they are further up its stack
// (a stop made from within the handling, onRunEnded calling the watcher's stop),
// and cannot leave before it returns; waiting for them would never end. Such a
// stop still waits for the passes of other threads.
//
// open lets passes in again: a watcher opens the gate when it starts listening,
// so that after a restart (a new run of the framework, or a start after a stop)
// the next framework stop is handled. A pass that entered before a close and open
// is still inside and is waited for by the next close.
//
// The watchers of one handle share one gate, so the handle's stop also waits for
// a stop being handled by a watcher that the handle has replaced since. The gate
// is owned by std::shared_ptr by every watcher and listener that passes it, so it
// outlives every pass.
//
// Threads and locks: every member may be called on any thread. `mutex` guards the
// list of passes inside and the closed flag; a leaf lock, held for a few
// instructions and never while calling out. What a pass's call did before it left
// is visible to closeAndWait's caller once it returns (both take `mutex`).
#pragma once

#include <thread>

#include <connector/detail/Mutex.hpp>

namespace connector::us_common {

class StopGate {
 public:
  // StopGate::Pass
  //
  // One call's passage; true when it entered the gate, false when the gate was
  // closed. Lives on its caller's stack; the gate outlives it.
  class Pass {
   public:
    explicit Pass(StopGate& gate) : gate(gate), entered(gate.enter(*this)) {}
    ~Pass() {
      if (entered) {
        gate.leave(*this);
      }
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const noexcept { return entered; }

   private:
    friend class StopGate;
    StopGate& gate;
    const std::thread::id thread = std::this_thread::get_id();
    Pass* next CONNECTOR_GUARDED_BY(gate.mutex) = nullptr;  // the passes inside form a list through it
    const bool entered;                                     // declared after `next`, which entering writes
  };

  StopGate() = default;
  StopGate(const StopGate&) = delete;
  StopGate& operator=(const StopGate&) = delete;

  // StopGate::open
  //
  // Lets passes in again (a watcher starts listening).
  void open() {
    const detail::MutexLock lock(mutex);
    closed = false;
  }

  // StopGate::closeAndWait
  //
  // Closes the gate and waits until no pass of another thread is inside.
  void closeAndWait() noexcept {
    detail::UniqueLock lock(mutex);
    closed = true;
    left.wait(lock, [this]() CONNECTOR_REQUIRES(mutex) {
      for (Pass* pass = inside; pass != nullptr; pass = nextOf(*pass)) {
        if (pass->thread != std::this_thread::get_id()) {
          return false;
        }
      }
      return true;
    });
  }

 private:
  // Enters `pass` unless the gate is closed; returns whether it did. (The
  // analysis does not look into constructors and destructors: the Pass's are
  // written as these two calls so that it checks them.)
  bool enter(Pass& pass) {
    const detail::MutexLock lock(mutex);
    if (closed) {
      return false;
    }
    nextOf(pass) = inside;
    inside = &pass;
    return true;
  }

  // Takes `pass`, which is inside, off the list, and wakes closeAndWait.
  void leave(Pass& pass) {
    const detail::MutexLock lock(mutex);
    Pass** link = &inside;
    while (*link != &pass) {
      link = &nextOf(**link);
    }
    *link = nextOf(pass);
    left.notify_all();
  }

  // The link of a pass of this gate (one whose `gate` is this one: every pass
  // that enters, leaves or is on the list), so guarded by this `mutex`, which
  // the caller holds; the analysis knows it only as `pass.gate.mutex`, the same
  // mutex under another name, and cannot tie the two together.
  Pass*& nextOf(Pass& pass) CONNECTOR_REQUIRES(mutex) CONNECTOR_NO_THREAD_SAFETY_ANALYSIS { return pass.next; }

  detail::Mutex mutex;                                 // guards inside, closed and the passes' links; a leaf lock
  detail::CondVar left;                                // signalled when a pass leaves
  Pass* inside CONNECTOR_GUARDED_BY(mutex) = nullptr;  // the passes inside, newest first
  bool closed CONNECTOR_GUARDED_BY(mutex) = false;     // set by closeAndWait, cleared by open
};

}  // namespace connector::us_common
