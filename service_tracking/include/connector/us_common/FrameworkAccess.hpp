// The library's one way into the process's micro-service framework, and the
// reference callbacks that turn a service reference into a service object.
//
// Nothing here takes a lock. A reference callback runs on the thread that invokes
// it: inside the watcher's start or stop, or on the thread on which the framework
// delivers a service event.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/ServiceInterface.h>
#include <cppmicroservices/ServiceReference.h>

namespace connector::us_common {

// How the tracker learns of a service object.
template <class T>
using ObjectCallback = std::function<void(const std::shared_ptr<T>&)>;

// How the watcher reports a service.
template <class T>
using ReferenceCallback = std::function<void(cppmicroservices::ServiceReference<T>&)>;

// A framework's bundle context and a share of that framework. A context does not
// keep its framework's internals alive: once the last Framework or Bundle handle
// is gone a context only says it is invalid, and a call on it that is still
// running when that happens on another thread uses freed memory. So whoever uses
// `context` keeps `framework` (or another handle of the same framework) for as
// long as it does. A share held is a handle like the host's: the framework is not
// shut down while it is held, so it is released when its user is done with the
// context (the watcher: at the end of the framework's run, or at its stop).
struct FrameworkContext {
  std::shared_ptr<cppmicroservices::Framework> framework;  // never empty once obtained
  cppmicroservices::BundleContext context;                 // of `framework`
};

// connector::us_common::getFrameworkBundleContext
//
// Asks foundation::cppmicroservices::getFramework() anew on every call and returns
// the framework's bundle context with the share of the framework that keeps it
// usable. Caches nothing.
// Throws std::runtime_error "Invalid CppMicroServices framework" when the process
// has no framework.
FrameworkContext getFrameworkBundleContext();

// connector::us_common::interfaceId
//
// The id under which the framework knows services of T: the framework's default,
// T's demangled name, kept in a function-local static that is built on first use.
// The string lives until that static is destroyed; a module that lists services by
// this id at its teardown must have built the id before the objects whose
// teardown does so.
template <class T>
const std::string& interfaceId() {
  return us_service_interface_iid<T>();
}

// The target of a reference callback: resolves the reference into the service
// object and hands a non-null object to the wrapped object callback.
template <class T>
struct ReferenceToObject {
  cppmicroservices::BundleContext context;
  ObjectCallback<T> callback;

  void operator()(cppmicroservices::ServiceReference<T>& reference) {
    std::shared_ptr<void> object;
    try {
      object = context.GetService(static_cast<const cppmicroservices::ServiceReferenceBase&>(reference));
    } catch (const std::invalid_argument&) {
      // The framework refuses a reference whose service has been unregistered
      // since it was listed (or since its event was raised) instead of yielding
      // no object. Such a service is skipped like one that yields no object; a
      // reference that is still valid and refused is a real error.
      if (static_cast<bool>(reference)) {
        throw;
      }
      return;
    }
    // The framework hands out, for a reference typed to T, a pointer to the T
    // object itself: the cast shares ownership and adjusts nothing.
    const std::shared_ptr<T> service = std::static_pointer_cast<T>(object);
    if (service) {
      callback(service);
    }
  }
};

// connector::us_common::makeReferenceCallback
//
// Wraps `callback` into a reference callback that resolves references with its
// own copy of `context`.
template <class T>
ReferenceCallback<T> makeReferenceCallback(const cppmicroservices::BundleContext& context,
                                           const ObjectCallback<T>& callback) {
  return ReferenceToObject<T>{context, callback};
}

}  // namespace connector::us_common
