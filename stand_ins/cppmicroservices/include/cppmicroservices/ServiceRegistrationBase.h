/*
 * Lets the registering side change a service's properties, hand out references to it and withdraw
 * it. The handle is a shared pointer to the service's core, so its copies act on the same service.
 * A default-constructed or nulled handle points to no core. Typed handles derive from this class
 * and reach its private constructors as friends.
 */
#ifndef CPPMICROSERVICES_SERVICEREGISTRATIONBASE_H
#define CPPMICROSERVICES_SERVICEREGISTRATIONBASE_H

#include <cppmicroservices/FrameworkExport.h>
#include <cppmicroservices/ServiceProperties.h>
#include <cppmicroservices/ServiceReference.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace cppmicroservices {

class ServiceRegistrationBase;

namespace detail {
class CoreAccess;
class ServiceCore;
}  // namespace detail

template <class I1, class... Interfaces>
class ServiceRegistration;

}  // namespace cppmicroservices

namespace std {
// Declared ahead of the class so that the friend declaration can name this specialisation; the
// body has to wait until the class is complete, since it reads d.
template <>
struct hash<cppmicroservices::ServiceRegistrationBase>;
}

namespace cppmicroservices {

// The registering side's handle on a service. Copies share state; dropping
// every copy does not unregister the service.
class US_Framework_EXPORT ServiceRegistrationBase {
 public:
  ServiceRegistrationBase(ServiceRegistrationBase const& reg);
  ServiceRegistrationBase(ServiceRegistrationBase&& reg) noexcept;

  // True while attached to a registration, also after Unregister().
  explicit operator bool() const;

  ServiceRegistrationBase& operator=(std::nullptr_t);

  ~ServiceRegistrationBase();

  // The default empty id asks for a reference that is not bound to one interface.
  ServiceReferenceBase GetReference(std::string const& interfaceId = std::string()) const;

  void SetProperties(ServiceProperties const& properties);
  void SetProperties(ServiceProperties&& properties);

  // This handle still tests true afterwards; to learn whether the service is still registered,
  // test a reference instead.
  void Unregister();

  bool operator==(ServiceRegistrationBase const& registration) const;

  ServiceRegistrationBase& operator=(ServiceRegistrationBase const& registration);
  ServiceRegistrationBase& operator=(ServiceRegistrationBase&& registration) noexcept;

 private:
  friend class detail::CoreAccess;
  template <class I1, class... Interfaces>
  friend class ServiceRegistration;
  friend struct std::hash<ServiceRegistrationBase>;

  ServiceRegistrationBase();
  explicit ServiceRegistrationBase(std::shared_ptr<detail::ServiceCore> core);

  std::shared_ptr<detail::ServiceCore> d;
};

US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, ServiceRegistrationBase const& reg);

}  // namespace cppmicroservices

namespace std {
template <>
struct hash<cppmicroservices::ServiceRegistrationBase> {
  // Hashes the address of the core, so copies of a handle hash alike and changing the properties
  // does not move a handle within a hash table. Empty handles share the hash of the null pointer.
  std::size_t operator()(cppmicroservices::ServiceRegistrationBase const& reg) const {
    return std::hash<cppmicroservices::detail::ServiceCore const*>()(reg.d.get());
  }
};
}  // namespace std

#endif  // CPPMICROSERVICES_SERVICEREGISTRATIONBASE_H
