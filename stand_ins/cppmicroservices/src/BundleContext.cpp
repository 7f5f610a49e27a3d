// The BundleContext handle: every call checks the context, then forwards to the
// registry (ServiceRegistry.cpp), the factory cache (ServiceFactoryCache.cpp) or
// the listener tables (ServiceListeners.cpp); and the end of a context when its
// framework stops.

#include "Internal.h"

#include <cppmicroservices/IllegalStateException.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace cppmicroservices {

namespace detail {

// Clears valid first, so that new calls fail in Checked while the tables are being emptied.
void ContextData::Invalidate() {
  valid = false;
  // These locals outlive both lock scopes. Destroying a service or listener can run user code,
  // which would deadlock if it came back for a mutex held here.
  std::map<long, std::shared_ptr<ServiceCore>> services;
  std::unordered_map<std::string, ServiceList> index;
  Listeners service;
  Listeners fw;
  Listeners bundle;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    services.swap(byOrder);
    index.swap(byClass);
  }
  {
    std::lock_guard<std::mutex> lock(listenerMutex);
    service.swap(serviceListeners);
    fw.swap(frameworkListeners);
    bundle.swap(bundleListeners);
  }
  // Whoever still holds an entry taken from a table can see by this flag that it is gone.
  for (auto* table : {&service, &fw, &bundle})
    for (auto const& kv : *table) kv.second->removed = true;
  // The dropped services and listeners are released here, with no lock held.
}

namespace {

// Head of this thread's chain of running calls, linked through outer from the innermost outwards.
thread_local ContextCall* innermostCall = nullptr;

ContextData* Checked(std::shared_ptr<ContextData> const& d) {
  if (!d || !d->valid.load() || d->framework.expired()) throw IllegalStateException(kInvalidContext);
  return d.get();
}

}  // namespace

// Counted only once the check has passed: a call that finds the framework gone
// throws, as in 3.8.12, and is no fault.
ContextCall::ContextCall(std::shared_ptr<ContextData> const& d) : data(Checked(d)), outer(innermostCall) {
  // ~FrameworkCore compares this count with OnThisThread(): with 3 in flight and 2 of them on its
  // own thread, another thread is still inside a call and the process aborts.
  data->callsInFlight.fetch_add(1);
  innermostCall = this;
}

ContextCall::~ContextCall() {
  // Restoring outer is right only if calls end in reverse order of their start, so keep a
  // ContextCall as a local variable.
  innermostCall = outer;
  data->callsInFlight.fetch_sub(1);
}

// Nested calls count one by one: a callback that uses the context from within another call on it
// gives 2. Calls on other contexts are skipped.
int ContextCall::OnThisThread(ContextData const* d) {
  int calls = 0;
  for (ContextCall const* call = innermostCall; call != nullptr; call = call->outer)
    if (call->data == d) ++calls;
  return calls;
}

}  // namespace detail

using detail::CoreAccess;

BundleContext::BundleContext() = default;
BundleContext::BundleContext(std::shared_ptr<detail::ContextData> data) : d(std::move(data)) {}

BundleContext::operator bool() const { return d && d->Usable(); }

// Two unusable contexts are equal whatever they point to, and a usable one never equals an
// unusable one. Equality can therefore change when a framework stops.
bool BundleContext::operator==(BundleContext const& rhs) const {
  bool const a = static_cast<bool>(*this);
  bool const b = static_cast<bool>(rhs);
  if (!a || !b) return a == b;
  return d == rhs.d;
}

BundleContext& BundleContext::operator=(std::nullptr_t) {
  d.reset();
  return *this;
}

Any BundleContext::GetProperty(std::string const& key) const {
  detail::ContextCall const call(d);
  auto fw = d->framework.lock();
  // The framework can go between the check in ContextCall and lock(), so the result is tested
  // again; once held, fw keeps it alive until the return.
  if (!fw) throw IllegalStateException(detail::kInvalidContext);
  return fw->Property(key);
}

Bundle BundleContext::GetBundle() const {
  detail::ContextCall const call(d);
  auto fw = d->framework.lock();
  if (!fw) throw IllegalStateException(detail::kInvalidContext);
  return CoreAccess::MakeBundle(fw);
}

ServiceRegistrationU BundleContext::RegisterService(InterfaceMapConstPtr const& service,
                                                    ServiceProperties const& properties) {
  detail::ContextCall const call(d);
  return call->Register(service, properties);
}

std::vector<ServiceReferenceU> BundleContext::GetServiceReferences(std::string const& clazz,
                                                                   std::string const& filter) {
  detail::ContextCall const call(d);
  return call->Find(clazz, filter);
}

ServiceReferenceU BundleContext::GetServiceReference(std::string const& clazz) {
  detail::ContextCall const call(d);
  // An empty filter is passed on, and the first of the references found wins. Finding none gives
  // an empty reference, not an exception.
  auto refs = call->Find(clazz, std::string());
  return refs.empty() ? ServiceReferenceU() : refs.front();
}

std::shared_ptr<void> BundleContext::GetService(ServiceReferenceBase const& reference) {
  auto core = CoreAccess::Core(reference);
  // Tested before the context, so a bad reference on a dead context throws invalid_argument. A
  // null core means the reference was never bound or was emptied; a false reference with a core
  // means the service is no longer registered.
  if (!core || !reference) throw std::invalid_argument(detail::kInvalidReference);
  detail::ContextCall const call(d);
  InterfaceMapConstPtr map = call->Acquire(core);
  if (!map || map->empty()) return nullptr;
  std::string const interfaceId = reference.GetInterfaceId();
  // With an empty id the map's first entry is taken. The map is unordered, so do not count on
  // which interface that is when there are several.
  auto it = interfaceId.empty() ? map->begin() : map->find(interfaceId);
  if (it == map->end() || !it->second) return nullptr;
  // The result points at the service but shares ownership of the whole map, so the map lives as
  // long as the caller keeps the pointer.
  return std::shared_ptr<void>(map, it->second.get());
}

InterfaceMapConstPtr BundleContext::GetService(ServiceReferenceU const& reference) {
  auto core = CoreAccess::Core(reference);
  if (!core || !reference) throw std::invalid_argument(detail::kInvalidReference);
  detail::ContextCall const call(d);
  return call->Acquire(core);
}

ListenerToken BundleContext::AddServiceListener(ServiceListener const& listener, std::string const& filter) {
  detail::ContextCall const call(d);
  detail::ContextData& ctx = *call;
  auto entry = std::make_shared<detail::ListenerEntry>();
  entry->onService = listener;
  // Without a filter, both filter and keys stay unset. The filter is built before AddListener, so
  // a throw while building it leaves nothing registered.
  if (!filter.empty()) {
    entry->filter.emplace(filter);
    entry->keys = entry->filter->ListenerIndex();
  }
  return ctx.AddListener(std::move(entry), detail::ContextData::ListenerKind::Service);
}

ListenerToken BundleContext::AddFrameworkListener(FrameworkListener const& listener) {
  detail::ContextCall const call(d);
  detail::ContextData& ctx = *call;
  auto entry = std::make_shared<detail::ListenerEntry>();
  entry->onFramework = listener;
  return ctx.AddListener(std::move(entry), detail::ContextData::ListenerKind::Framework);
}

ListenerToken BundleContext::AddBundleListener(BundleListener const& listener) {
  detail::ContextCall const call(d);
  detail::ContextData& ctx = *call;
  auto entry = std::make_shared<detail::ListenerEntry>();
  entry->onBundle = listener;
  return ctx.AddListener(std::move(entry), detail::ContextData::ListenerKind::Bundle);
}

void BundleContext::RemoveBundleListener(BundleListener const& listener) {
  detail::ContextCall const call(d);
  call->RemoveBundleListener(listener);
}

void BundleContext::RemoveListener(ListenerToken token) {
  detail::ContextCall const call(d);
  detail::ContextData& ctx = *call;
  // An empty token is ignored, but only after the context check, so it still throws on a dead
  // context.
  if (token) ctx.RemoveListener(ServiceListeners::Id(token));
}

}  // namespace cppmicroservices
