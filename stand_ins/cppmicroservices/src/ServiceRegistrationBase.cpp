// A registration's life cycle (unregistering, updating its properties, and the
// events these send) and the ServiceRegistrationBase handle with its printer.

#include "Internal.h"

#include <cppmicroservices/Constants.h>

#include <iterator>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>

namespace cppmicroservices {

namespace detail {

namespace {

// Where the events of a registration go: the listeners of its framework as it
// is now. After a stop and a restart (or Init) that is the new context, although
// the registration was made before the stop; while stopped, nowhere.
std::shared_ptr<ContextData> EventTarget(ServiceCore const& core) {
  auto fw = core.framework.lock();
  auto ctx = fw ? fw->Context() : nullptr;
  return ctx && ctx->Usable() ? ctx : nullptr;
}

void UnregisterService(std::shared_ptr<ServiceCore> const& core) {
  if (!core) throw std::logic_error(kInvalidRegistration);
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->unregistering) return;  // re-entrant or concurrent call: the first one completes the work
    if (core->unregistered) throw std::logic_error(kUnregistered);
    core->unregistering = true;
  }
  // Gone from lookups first, then UNREGISTERING while the service still works.
  auto const own = core->context.lock();
  if (own) own->Remove(*core);
  auto const target = EventTarget(*core);
  // Mirrors 3.8.12, whose one registry outlives a restart: a registration from
  // before the restart is removed from the restarted framework's registry too,
  // which never held it, and so may hide a lone service there (see Remove).
  if (target && target != own) target->Remove(*core);
  if (target) target->DeliverServiceEvent(ServiceEvent::SERVICE_UNREGISTERING, core, core->Properties(), nullptr);

  InterfaceMapConstPtr service;
  InterfaceMapConstPtr cached;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    core->unregistered = true;
    core->unregistering = false;
    service = std::move(core->service);
    cached = std::move(core->cached);
    core->useCount = 0;
  }
  if (cached) CallUngetService(core, std::static_pointer_cast<ServiceFactory>(service->at(kFactoryKey)), cached);
  // `service` and `cached` are released here, with no lock held.
}

void UpdateProperties(std::shared_ptr<ServiceCore> const& core, ServiceProperties props) {
  if (!core) throw std::logic_error(kInvalidRegistration);
  ServiceProperties before;
  ServiceProperties after;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->unregistered) throw std::logic_error(kUnregistered);
    // The framework-owned keys keep their values whatever the caller passes.
    for (std::string const* key : {&Constants::OBJECTCLASS, &Constants::SERVICE_ID, &Constants::SERVICE_SCOPE}) {
      for (auto it = props.begin(); it != props.end();)
        it = EqualsIgnoreCase(it->first, *key) ? props.erase(it) : std::next(it);
      for (auto const& kv : core->properties)
        if (EqualsIgnoreCase(kv.first, *key)) props.emplace(kv);
    }
    CheckCaseVariants(props);
    int const ranking = RankingOf(props);
    before = std::move(core->properties);
    core->properties = props;
    core->ranking = ranking;
    after = std::move(props);
  }
  if (auto target = EventTarget(*core))
    target->DeliverServiceEvent(ServiceEvent::SERVICE_MODIFIED, core, after, &before);
}

}  // namespace

}  // namespace detail

using detail::CoreAccess;

ServiceRegistrationBase::ServiceRegistrationBase() = default;
ServiceRegistrationBase::ServiceRegistrationBase(std::shared_ptr<detail::ServiceCore> core) : d(std::move(core)) {}
ServiceRegistrationBase::ServiceRegistrationBase(ServiceRegistrationBase const& reg) = default;
ServiceRegistrationBase::ServiceRegistrationBase(ServiceRegistrationBase&& reg) noexcept : d(std::move(reg.d)) {}
ServiceRegistrationBase::~ServiceRegistrationBase() = default;

ServiceRegistrationBase::operator bool() const { return static_cast<bool>(d); }

ServiceRegistrationBase& ServiceRegistrationBase::operator=(std::nullptr_t) {
  d.reset();
  return *this;
}

ServiceRegistrationBase& ServiceRegistrationBase::operator=(ServiceRegistrationBase const& registration) = default;

ServiceRegistrationBase& ServiceRegistrationBase::operator=(ServiceRegistrationBase&& registration) noexcept {
  d = std::move(registration.d);
  registration.d.reset();
  return *this;
}

ServiceReferenceBase ServiceRegistrationBase::GetReference(std::string const& interfaceId) const {
  if (!d) throw std::logic_error(detail::kInvalidRegistration);
  if (d->unregistered) throw std::logic_error(detail::kUnregistered);
  return CoreAccess::MakeReference(d, interfaceId);
}

void ServiceRegistrationBase::SetProperties(ServiceProperties const& properties) {
  detail::UpdateProperties(d, properties);
}

void ServiceRegistrationBase::SetProperties(ServiceProperties&& properties) {
  detail::UpdateProperties(d, std::move(properties));
}

void ServiceRegistrationBase::Unregister() { detail::UnregisterService(d); }

bool ServiceRegistrationBase::operator==(ServiceRegistrationBase const& registration) const {
  return d == registration.d;
}

std::ostream& operator<<(std::ostream& os, ServiceRegistrationBase const& reg) {
  auto const& core = CoreAccess::Core(reg);
  if (!core) return os << "Invalid service registration";
  return os << "ServiceRegistration(" << CoreAccess::MakeReference(core, "") << ")";
}

}  // namespace cppmicroservices
