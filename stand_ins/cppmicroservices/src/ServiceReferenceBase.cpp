// The ServiceReferenceBase handle and its printer.

#include "Internal.h"

#include <cppmicroservices/Constants.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cppmicroservices {

using detail::CoreAccess;

// A reference is a handle to constant data that pairs a service's shared core with an interface
// id. The handle is read and replaced through atomic shared_ptr operations, so each method works
// on a snapshot that a concurrent assignment cannot free. Validity, properties and ranking come
// from the core and follow the service's current state. Equality and hashing look at the core
// alone.
ServiceReferenceBase::ServiceReferenceBase() = default;
ServiceReferenceBase::ServiceReferenceBase(std::shared_ptr<detail::ReferenceData const> data) : d(std::move(data)) {}
ServiceReferenceBase::ServiceReferenceBase(ServiceReferenceBase const& ref) : d(ref.Load()) {}
ServiceReferenceBase::~ServiceReferenceBase() = default;

std::shared_ptr<detail::ReferenceData const> ServiceReferenceBase::Load() const { return std::atomic_load(&d); }

ServiceReferenceBase& ServiceReferenceBase::operator=(std::nullptr_t) {
  std::atomic_store(&d, std::shared_ptr<detail::ReferenceData const>());
  return *this;
}

ServiceReferenceBase& ServiceReferenceBase::operator=(ServiceReferenceBase const& reference) {
  if (this == &reference) {
    return *this;
  }
  std::atomic_store(&d, reference.Load());
  return *this;
}

// Loads the data once, so the null test and the later reads see the same block. While
// UNREGISTERING is being delivered the core is not yet marked unregistered, so listeners still get
// a valid reference.
ServiceReferenceBase::operator bool() const {
  auto data = Load();
  return data && data->core && !data->core->unregistered && !data->core->framework.expired();
}

namespace {
std::shared_ptr<detail::ServiceCore> CoreOrThrow(ServiceReferenceBase const& ref) {
  auto core = CoreAccess::Core(ref);
  // Only a missing core throws; properties of an unregistered service stay readable.
  if (!core) throw std::logic_error("The service reference is invalid");
  return core;
}
}  // namespace

Any ServiceReferenceBase::GetProperty(std::string const& key) const {
  auto core = CoreOrThrow(*this);
  std::lock_guard<std::mutex> lock(core->mutex);
  Any const* value = detail::FindProperty(core->properties, key);
  // The value is copied before the lock is released, since an update replaces the map that the
  // pointer leads into. An unknown key gives an empty Any.
  return value ? *value : Any();
}

Bundle ServiceReferenceBase::GetBundle() const {
  auto core = CoreAccess::Core(*this);
  if (!core || core->unregistered) return Bundle();
  return CoreAccess::MakeBundle(core->framework.lock());
}

std::string ServiceReferenceBase::GetInterfaceId() const {
  auto data = Load();
  return data ? data->interfaceId : std::string();
}

bool ServiceReferenceBase::IsConvertibleTo(std::string const& interfaceid) const {
  auto core = CoreAccess::Core(*this);
  // Ids are compared as registered, with any leading "::" kept: a service registered as "::Foo"
  // does not match "Foo".
  return *this && core &&
         std::find(core->interfaceIds.begin(), core->interfaceIds.end(), interfaceid) != core->interfaceIds.end();
}

bool ServiceReferenceBase::operator<(ServiceReferenceBase const& reference) const {
  bool const a = static_cast<bool>(*this);
  bool const b = static_cast<bool>(reference);
  // Two invalid references are equivalent: neither is less than the other.
  if (!a || !b) return !a && b;  // invalid references sort first
  auto lhs = CoreAccess::Core(*this);
  auto rhs = CoreAccess::Core(reference);
  int const rl = lhs->ranking.load();
  int const rr = rhs->ranking.load();
  if (rl != rr) return rl < rr;
  // With equal ranking, id 7 sorts below id 3, so the greatest reference is the highest ranked and
  // then the oldest.
  return lhs->id > rhs->id;  // with equal ranking the older service is "greater"
}

bool ServiceReferenceBase::operator==(ServiceReferenceBase const& reference) const {
  return CoreAccess::Core(*this) == CoreAccess::Core(reference);
}

void ServiceReferenceBase::SetInterfaceId(std::string const& interfaceId) {
  auto data = Load();
  // Stores a new block instead of changing the old one, which copies of this reference may share;
  // they keep their interface id.
  std::atomic_store(&d, std::make_shared<detail::ReferenceData const>(
                            detail::ReferenceData{data ? data->core : nullptr, interfaceId}));
}

std::size_t ServiceReferenceBase::Hash() const {
  return std::hash<detail::ServiceCore const*>()(CoreAccess::Core(*this).get());
}

std::ostream& operator<<(std::ostream& os, ServiceReferenceBase const& serviceRef) {
  auto core = CoreAccess::Core(serviceRef);
  if (!core) return os << "Invalid service reference";
  os << "Reference for service object registered from " << Constants::SYSTEM_BUNDLE_SYMBOLICNAME << ": ";
  ServiceProperties props = core->Properties();
  bool first = true;
  for (auto const& kv : props) {
    os << (first ? "" : ", ") << kv.first << "=" << kv.second.ToStringNoExcept();
    first = false;
  }
  return os;
}

}  // namespace cppmicroservices
