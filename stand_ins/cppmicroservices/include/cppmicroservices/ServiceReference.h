#ifndef CPPMICROSERVICES_SERVICEREFERENCE_H
#define CPPMICROSERVICES_SERVICEREFERENCE_H

#include <cppmicroservices/ServiceInterface.h>
#include <cppmicroservices/ServiceReferenceBase.h>

#include <cstddef>
#include <functional>

namespace cppmicroservices {

// A reference bound to the interface id of S. Converting from any other
// reference keeps it if already bound to S, rebinds it if the service is
// (still) registered under S, and empties it otherwise.
template <class S>
class ServiceReference : public ServiceReferenceBase {
 public:
  using ServiceType = S;

  ServiceReference() : ServiceReferenceBase() {}
  ServiceReference(ServiceReference const&) = default;
  ServiceReference& operator=(ServiceReference const&) = default;

  ServiceReference(ServiceReferenceBase const& base) : ServiceReferenceBase(base) { Rebind(); }

  using ServiceReferenceBase::operator=;

  ServiceReference& operator=(ServiceReferenceBase const& reference) {
    ServiceReferenceBase::operator=(reference);
    Rebind();
    return *this;
  }

  using ServiceReferenceBase::operator==;
  using ServiceReferenceBase::Hash;

 private:
  void Rebind() {
    std::string const& interfaceId = us_service_interface_iid<S>();
    if (GetInterfaceId() == interfaceId) return;
    if (IsConvertibleTo(interfaceId))
      this->SetInterfaceId(interfaceId);
    else
      ServiceReferenceBase::operator=(nullptr);
  }
};

// Untyped reference: converting keeps the interface id unchanged.
template <>
class ServiceReference<void> : public ServiceReferenceBase {
 public:
  using ServiceType = void;

  ServiceReference() : ServiceReferenceBase() {}
  ServiceReference(ServiceReference const&) = default;
  ServiceReference& operator=(ServiceReference const&) = default;
  ServiceReference(ServiceReferenceBase const& base) : ServiceReferenceBase(base) {}

  using ServiceReferenceBase::operator=;
  using ServiceReferenceBase::operator==;
  using ServiceReferenceBase::Hash;
};

using ServiceReferenceU = ServiceReference<void>;

}  // namespace cppmicroservices

namespace std {
template <class S>
struct hash<cppmicroservices::ServiceReference<S>> {
  std::size_t operator()(cppmicroservices::ServiceReference<S> const& sr) const { return sr.Hash(); }
};
}  // namespace std

#endif  // CPPMICROSERVICES_SERVICEREFERENCE_H
