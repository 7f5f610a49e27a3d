/*
 * Adds compile-time interface types to the untyped registration handle. GetReference turns a
 * listed type into its interface id, asks the base for a reference under that id and wraps it in
 * the matching ServiceReference. The void form drops the type list and leaves the base's
 * string-based GetReference visible.
 */
#ifndef CPPMICROSERVICES_SERVICEREGISTRATION_H
#define CPPMICROSERVICES_SERVICEREGISTRATION_H

#include <cppmicroservices/ServiceRegistrationBase.h>

#include <type_traits>

namespace cppmicroservices {

class BundleContext;

template <class I1, class... Interfaces>
class ServiceRegistration : public ServiceRegistrationBase {
 public:
  ServiceRegistration() : ServiceRegistrationBase() {}

  template <class Interface>
  ServiceReference<Interface> GetReference() const {
    // For a registration of A and B, GetReference<B>() compiles and GetReference<C>() stops the
    // build.
    static_assert((std::is_same_v<Interface, I1> || ... || std::is_same_v<Interface, Interfaces>),
                  "Requested interface type not available");
    return ServiceReference<Interface>(ServiceRegistrationBase::GetReference(us_service_interface_iid<Interface>()));
  }

  ServiceReference<I1> GetReference() const { return this->template GetReference<I1>(); }

  using ServiceRegistrationBase::operator=;

 private:
  friend class BundleContext;

  // Private, because a base handle does not prove that I1 and Interfaces were really registered;
  // BundleContext is the friend that may vouch for it.
  ServiceRegistration(ServiceRegistrationBase const& base) : ServiceRegistrationBase(base) {}
};

template <>
class ServiceRegistration<void> : public ServiceRegistrationBase {
 public:
  ServiceRegistration() : ServiceRegistrationBase() {}
  ServiceRegistration(ServiceRegistrationBase const& base) : ServiceRegistrationBase(base) {}

  using ServiceRegistrationBase::operator=;
};

using ServiceRegistrationU = ServiceRegistration<void>;

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEREGISTRATION_H
