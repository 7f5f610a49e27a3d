// Getting a service object: a plain service hands out its registered object; a
// factory service hands out one instance per using bundle (here the system
// bundle alone), made on first use, cached in its ServiceCore, and given back to
// the factory when the last pointer to it goes or the service is unregistered.

#include "Internal.h"

#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/ServiceFactory.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace cppmicroservices::detail {

namespace {

// Deleter of the pointers handed out for factory services: the last release of
// the cached instance hands it back to the factory.
struct FactoryUse {
  std::weak_ptr<ServiceCore> core;
  InterfaceMapConstPtr instance;

  void operator()(InterfaceMap const*) const {
    auto c = core.lock();
    if (!c) return;
    std::shared_ptr<ServiceFactory> factory;
    InterfaceMapConstPtr last;
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      if (c->cached != instance || --c->useCount != 0) return;
      last = std::move(c->cached);
      c->cached.reset();
      factory = c->Factory();
    }
    if (factory) CallUngetService(c, factory, last);
  }
};

InterfaceMapConstPtr Wrap(std::shared_ptr<ServiceCore> const& core, InterfaceMapConstPtr const& instance) {
  return InterfaceMapConstPtr(instance.get(), FactoryUse{core, instance});
}

}  // namespace

void CallUngetService(std::shared_ptr<ServiceCore> const& core, std::shared_ptr<ServiceFactory> const& factory,
                      InterfaceMapConstPtr const& instance) {
  Bundle bundle = CoreAccess::MakeBundle(core->framework.lock());
  try {
    factory->UngetService(bundle, CoreAccess::MakeRegistration(core), instance);
  } catch (...) {
    if (auto ctx = core->context.lock())
      ctx->FireFrameworkEvent(FrameworkEvent::FRAMEWORK_ERROR,
                              "ServiceFactory UngetService implementation threw an exception",
                              std::current_exception());
  }
}

// As the framework does: calls on different threads do not wait for each other
// (each asks the factory; the first instance made is cached and handed to all,
// the others are dropped unseen by the factory); a call on a thread already
// inside this factory's GetService is refused as recursive. What the factory
// throws that is a std::exception becomes a framework error and no service (the
// framework rethrows two of its own exception types after the error, which the
// stand-in does not have); anything else (a foreign exception, a thread ending
// inside it) goes on to the caller.
InterfaceMapConstPtr ContextData::Acquire(std::shared_ptr<ServiceCore> const& core) {
  std::unique_lock<std::mutex> lock(core->mutex);
  if (core->unregistered) return nullptr;
  if (!core->isFactory) return core->service;
  if (core->cached) {
    ++core->useCount;
    return Wrap(core, core->cached);
  }
  auto const self = std::this_thread::get_id();
  if (std::find(core->producers.begin(), core->producers.end(), self) != core->producers.end()) {
    lock.unlock();
    FireFrameworkEvent(FrameworkEvent::FRAMEWORK_ERROR, "Recursive call to ServiceFactory::GetService");
    return nullptr;
  }
  core->producers.push_back(self);
  auto factory = core->Factory();
  lock.unlock();

  // Takes this thread off the producers however the call is left.
  struct Producing {
    ServiceCore& core;
    std::thread::id self;
    ~Producing() {
      std::lock_guard<std::mutex> lock(core.mutex);
      core.producers.erase(std::find(core.producers.begin(), core.producers.end(), self));
    }
  };

  InterfaceMapConstPtr made;
  std::string error;
  FrameworkEvent::Type kind = FrameworkEvent::FRAMEWORK_ERROR;
  std::exception_ptr thrown;
  {
    Producing const producing{*core, self};
    Bundle bundle = SystemBundle();
    try {
      made = factory->GetService(bundle, CoreAccess::MakeRegistration(core));
    } catch (std::exception const&) {
      thrown = std::current_exception();
      error = "ServiceFactory threw an unknown exception.";
    }
  }
  if (!thrown) {
    if (!made || made->empty()) {
      error = "ServiceFactory returned an empty or nullptr interface map.";
      made.reset();
    } else {
      for (auto const& id : core->interfaceIds) {
        if (!made->count(id)) {
          kind = FrameworkEvent::FRAMEWORK_WARNING;
          error = "ServiceFactory produced an object that did not implement: " + id;
          made.reset();
          break;
        }
      }
    }
  }
  if (!error.empty()) {
    FireFrameworkEvent(kind, error, thrown);
    return nullptr;
  }

  InterfaceMapConstPtr result;
  bool orphaned = false;
  InterfaceMapConstPtr dropped;  // another thread's instance was cached first
  lock.lock();
  if (core->unregistered) {
    orphaned = true;
  } else if (core->cached) {
    ++core->useCount;
    result = Wrap(core, core->cached);
    dropped = std::move(made);
  } else {
    core->cached = made;
    core->useCount = 1;
    result = Wrap(core, made);
  }
  lock.unlock();
  if (orphaned) CallUngetService(core, factory, made);
  return result;
}

}  // namespace cppmicroservices::detail
