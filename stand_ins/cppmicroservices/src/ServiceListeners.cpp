// The listener tables of a system bundle context and the delivery of service,
// framework and bundle events to them. Delivery takes a snapshot of the
// listeners under listenerMutex and calls them after releasing it; a service or
// framework listener removed meanwhile is skipped, a bundle listener is not.

#include "Internal.h"

#include <cppmicroservices/Constants.h>
#include <cppmicroservices/IllegalStateException.h>

#include <exception>
#include <mutex>
#include <string>

namespace cppmicroservices::detail {

ListenerToken ContextData::AddListener(std::shared_ptr<ListenerEntry> entry, ListenerKind kind) {
  std::lock_guard<std::mutex> lock(listenerMutex);
  if (!valid) throw IllegalStateException(kInvalidContext);
  ListenerTokenId const id = ++*lastToken;
  Listeners& table = kind == ListenerKind::Service     ? serviceListeners
                     : kind == ListenerKind::Framework ? frameworkListeners
                                                       : bundleListeners;
  table.emplace(id, std::move(entry));
  return ServiceListeners::MakeToken(id);
}

void ContextData::RemoveListener(ListenerTokenId id) {
  std::shared_ptr<ListenerEntry> gone;  // its functor is destroyed after the lock
  std::lock_guard<std::mutex> lock(listenerMutex);
  for (Listeners* table : {&serviceListeners, &frameworkListeners, &bundleListeners}) {
    auto it = table->find(id);
    if (it != table->end()) {
      gone = std::move(it->second);
      gone->removed = true;
      table->erase(it);
      return;
    }
  }
}

void ContextData::RemoveBundleListener(BundleListener const& listener) {
  using Function = void (*)(BundleEvent const&);
  Function const* function = listener.target<Function>();
  std::shared_ptr<ListenerEntry> gone;  // its functor is destroyed after the lock
  std::lock_guard<std::mutex> lock(listenerMutex);
  for (auto it = bundleListeners.begin(); it != bundleListeners.end(); ++it) {
    BundleListener const& held = it->second->onBundle;
    if (held.target_type() != listener.target_type()) continue;
    if (function && *held.target<Function>() != *function) continue;
    gone = std::move(it->second);
    gone->removed = true;
    bundleListeners.erase(it);
    return;
  }
}

void ContextData::DeliverBundleEvent(BundleEvent const& event) {
  Entries targets;
  {
    std::lock_guard<std::mutex> lock(listenerMutex);
    // In the table's own order, as 3.8.12, whose table is the same hash table by
    // token id: not the order of registration.
    for (auto const& kv : bundleListeners) targets.push_back(kv.second);
  }
  // Unlike service listeners, a bundle listener removed since the snapshot is
  // still called: 3.8.12 delivers bundle events from a copy of its tables.
  for (auto const& e : targets) {
    try {
      e->onBundle(event);
    } catch (...) {
      FireFrameworkEvent(FrameworkEvent::FRAMEWORK_ERROR,
                         "Bundle listener in " + Constants::SYSTEM_BUNDLE_SYMBOLICNAME + " threw an exception!",
                         std::current_exception());
    }
  }
}

void ContextData::DeliverServiceEvent(ServiceEvent::Type type, std::shared_ptr<ServiceCore> const& core,
                                      ServiceProperties const& props, ServiceProperties const* before) {
  Entries matched;
  Entries endMatched;
  {
    std::lock_guard<std::mutex> lock(listenerMutex);
    for (auto const& kv : serviceListeners) {
      ListenerEntry const& e = *kv.second;
      if (e.keys) {
        // Filed by objectclass or service.id, which never change: no ENDMATCH.
        if (e.keys->Selects(core->classes, core->id) && e.filter->Match(props)) matched.push_back(kv.second);
      } else if (!e.filter || e.filter->Match(props)) {
        matched.push_back(kv.second);
      } else if (before && e.filter->Match(*before)) {
        endMatched.push_back(kv.second);
      }
    }
  }
  ServiceReferenceBase reference = CoreAccess::MakeReference(core, "");
  Notify(matched, ServiceEvent(type, reference));
  if (!endMatched.empty()) Notify(endMatched, ServiceEvent(ServiceEvent::SERVICE_MODIFIED_ENDMATCH, reference));
}

void ContextData::Notify(Entries const& listeners, ServiceEvent const& event) {
  for (auto const& e : listeners) {
    if (e->removed) continue;
    try {
      e->onService(event);
    } catch (...) {
      FireFrameworkEvent(FrameworkEvent::FRAMEWORK_ERROR,
                         "Service listener in " + Constants::SYSTEM_BUNDLE_SYMBOLICNAME + " threw an exception!",
                         std::current_exception());
    }
  }
}

void ContextData::FireFrameworkEvent(FrameworkEvent::Type type, std::string const& message,
                                     std::exception_ptr exception) {
  Entries targets;
  {
    std::lock_guard<std::mutex> lock(listenerMutex);
    for (auto const& kv : frameworkListeners) targets.push_back(kv.second);
  }
  if (targets.empty()) return;
  FrameworkEvent event(type, SystemBundle(), message, std::move(exception));
  for (auto const& e : targets) {
    if (e->removed) continue;
    try {
      e->onFramework(event);
    } catch (...) {
      // A failing framework listener must not break the others.
    }
  }
}

}  // namespace cppmicroservices::detail
