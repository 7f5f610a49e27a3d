// Getting a service object: a plain service hands out its registered object; a
// factory service hands out one instance per using bundle (here the system
// bundle alone), made on first use, cached in its ServiceCore, and given back to
// the factory when the last pointer to it goes or the service is unregistered.

#include "Internal.h"

#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/ServiceFactory.h>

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

InterfaceMapConstPtr ContextData::Acquire(std::shared_ptr<ServiceCore> const& core) {
  std::unique_lock<std::mutex> lock(core->mutex);
  if (core->unregistered) return nullptr;
  if (!core->isFactory) return core->service;
  while (!core->cached && core->producing) {
    if (core->producer == std::this_thread::get_id()) {
      lock.unlock();
      FireFrameworkEvent(FrameworkEvent::FRAMEWORK_ERROR, "Recursive call to ServiceFactory::GetService");
      return nullptr;
    }
    core->produced.wait(lock);
    if (core->unregistered) return nullptr;
  }
  if (core->cached) {
    ++core->useCount;
    return Wrap(core, core->cached);
  }
  core->producing = true;
  core->producer = std::this_thread::get_id();
  auto factory = core->Factory();
  lock.unlock();

  InterfaceMapConstPtr made;
  std::string error;
  FrameworkEvent::Type kind = FrameworkEvent::FRAMEWORK_ERROR;
  std::exception_ptr thrown;
  {
    Bundle bundle = SystemBundle();
    try {
      made = factory->GetService(bundle, CoreAccess::MakeRegistration(core));
    } catch (...) {
      thrown = std::current_exception();
      error = "ServiceFactory threw an unknown exception.";
    }
  }
  if (!thrown) {
    if (!made || made->empty()) {
      error = "ServiceFactory returned an empty or nullptr interface map.";
    } else {
      for (auto const& id : core->interfaceIds) {
        if (!made->count(id)) {
          kind = FrameworkEvent::FRAMEWORK_WARNING;
          error = "ServiceFactory produced an object that did not implement: " + id;
          break;
        }
      }
    }
  }

  InterfaceMapConstPtr result;
  bool orphaned = false;
  lock.lock();
  core->producing = false;
  core->producer = std::thread::id();
  if (error.empty()) {
    if (core->unregistered) {
      orphaned = true;
    } else {
      core->cached = made;
      core->useCount = 1;
      result = Wrap(core, made);
    }
  }
  core->produced.notify_all();
  lock.unlock();

  if (!error.empty()) FireFrameworkEvent(kind, error, thrown);
  if (orphaned) CallUngetService(core, factory, made);
  return result;
}

}  // namespace cppmicroservices::detail
