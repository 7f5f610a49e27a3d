// The framework's life cycle (FrameworkCore): Init, Start, the asynchronous Stop
// on a shutdown thread, WaitForStop, and the stop when the last Bundle handle
// goes; and the Framework handle.

#include "Internal.h"

#include <cppmicroservices/Framework.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace cppmicroservices {

namespace detail {

Bundle CoreAccess::MakeBundle(std::shared_ptr<FrameworkCore> const& core) {
  if (!core) return Bundle();
  std::shared_ptr<void> anchor;
  {
    std::lock_guard<std::mutex> lock(core->anchorMutex);
    anchor = core->anchor.lock();
    if (!anchor) {
      anchor = std::shared_ptr<HandleAnchor>(new HandleAnchor{core});
      core->anchor = anchor;
    }
  }
  FrameworkCore* const raw = core.get();
  return Bundle(std::shared_ptr<FrameworkCore>(anchor, raw));
}

FrameworkCore::~FrameworkCore() {
  if (context && context->callsInFlight.load() > ContextCall::OnThisThread(context.get())) {
    std::fputs(
        "CppMicroServices stand-in: a BundleContext call was still running on another thread when its "
        "framework's last Framework/Bundle handle went (in CppMicroServices 3.8.12 a context does not keep its "
        "framework alive, and that call uses freed memory): keep a framework handle while using its context\n",
        stderr);
    std::abort();
  }
  bool shutDownHere = false;
  std::thread running;
  {
    std::lock_guard<std::mutex> lock(mutex);
    shutDownHere = !shutdownPending && (state == Bundle::STATE_STARTING || state == Bundle::STATE_ACTIVE);
    running = std::move(shutdownThread);
  }
  if (running.joinable()) {
    // Only reachable on the shutdown thread if releasing a user object there
    // dropped the last framework handle.
    if (running.get_id() == std::this_thread::get_id())
      running.detach();
    else
      running.join();
  }
  if (shutDownHere) Shutdown();
}

void FrameworkCore::JoinFinishedShutdownLocked() {
  if (!shutdownPending && shutdownThread.joinable()) shutdownThread.join();
}

std::shared_ptr<ContextData> FrameworkCore::InitLocked() {
  switch (state) {
    case Bundle::STATE_STARTING:
    case Bundle::STATE_ACTIVE:
      return nullptr;
    case Bundle::STATE_INSTALLED:
    case Bundle::STATE_RESOLVED: {
      JoinFinishedShutdownLocked();
      auto previous = std::move(context);
      context = std::make_shared<ContextData>(weak_from_this(), tokens);
      state = Bundle::STATE_STARTING;
      initialised = true;
      return previous;  // released by the caller after the lock
    }
    default: {
      std::ostringstream os;
      os << "INTERNAL ERROR, Illegal state, " << state;
      throw std::logic_error(os.str());
    }
  }
}

void FrameworkCore::Init() {
  std::shared_ptr<ContextData> previous;
  std::lock_guard<std::mutex> lock(mutex);
  previous = InitLocked();
}

void FrameworkCore::Start() {
  std::shared_ptr<ContextData> previous;
  std::shared_ptr<ContextData> ctx;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (state == Bundle::STATE_ACTIVE) return;
    if (state == Bundle::STATE_STOPPING) throw std::runtime_error("INTERNAL ERROR, Illegal state, STOPPING");
    previous = InitLocked();
    state = Bundle::STATE_ACTIVE;
    ctx = context;
  }
  ctx->FireFrameworkEvent(FrameworkEvent::FRAMEWORK_STARTED, std::string());
}

void FrameworkCore::Stop() {
  std::lock_guard<std::mutex> lock(mutex);
  StopLocked();
}

void FrameworkCore::StopLocked() {
  if (shutdownPending || (state != Bundle::STATE_STARTING && state != Bundle::STATE_ACTIVE)) return;
  JoinFinishedShutdownLocked();
  // The thread holds the core while it runs. If its reference is the last one,
  // the core is destroyed on the thread, which then detaches itself.
  shutdownThread = std::thread([self = shared_from_this()] { self->Shutdown(); });
  shutdownPending = true;
}

void FrameworkCore::LastHandleGone() {
  std::unique_lock<std::mutex> lock(mutex);
  if (!shutdownPending && state != Bundle::STATE_STARTING && state != Bundle::STATE_ACTIVE) return;
  // A handle released on the shutdown thread itself (the stopping event's bundle)
  // cannot wait for that thread.
  if (shutdownThread.get_id() == std::this_thread::get_id()) return;
  StopLocked();
  stateChanged.wait(lock, [this] { return !shutdownPending; });
  JoinFinishedShutdownLocked();
}

void FrameworkCore::Shutdown() {
  std::shared_ptr<ContextData> ctx;
  {
    std::lock_guard<std::mutex> lock(mutex);
    state = Bundle::STATE_STOPPING;
    ctx = context;
  }
  if (ctx) {
    // The bundle listeners learn of the stop while the context still works; then
    // the context goes, with its services and listeners, without any event.
    ctx->DeliverBundleEvent(BundleEvent(BundleEvent::BUNDLE_STOPPING, CoreAccess::MakeBundle(shared_from_this())));
    ctx->Invalidate();
  }
  ctx.reset();
  std::lock_guard<std::mutex> lock(mutex);
  state = Bundle::STATE_RESOLVED;
  shutdownPending = false;
  stateChanged.notify_all();
}

FrameworkEvent FrameworkCore::WaitForStop(std::chrono::milliseconds timeout) {
  Bundle self = CoreAccess::MakeBundle(shared_from_this());
  std::unique_lock<std::mutex> lock(mutex);
  if (!initialised) return FrameworkEvent(FrameworkEvent::FRAMEWORK_ERROR, self, std::string());
  auto stopped = [this] {
    return !shutdownPending && (state == Bundle::STATE_INSTALLED || state == Bundle::STATE_RESOLVED);
  };
  if (timeout.count() <= 0)
    stateChanged.wait(lock, stopped);
  else if (!stateChanged.wait_for(lock, timeout, stopped))
    return FrameworkEvent(FrameworkEvent::FRAMEWORK_WAIT_TIMEDOUT, self, std::string());
  JoinFinishedShutdownLocked();
  return FrameworkEvent(FrameworkEvent::FRAMEWORK_STOPPED, self, std::string());
}

}  // namespace detail

using detail::CoreAccess;

Framework::Framework(Bundle b) : Bundle(std::move(b)) {
  if (GetBundleId() != 0) throw std::logic_error("Not a framework bundle");
}

Framework::Framework(Framework const& fw) = default;
Framework::Framework(Framework&& fw) noexcept = default;
Framework& Framework::operator=(Framework const& fw) = default;
Framework& Framework::operator=(Framework&& fw) noexcept = default;

void Framework::Init() { CoreAccess::Checked(*this).Init(); }

FrameworkEvent Framework::WaitForStop(std::chrono::milliseconds const& timeout) {
  return CoreAccess::Checked(*this).WaitForStop(timeout);
}

}  // namespace cppmicroservices
