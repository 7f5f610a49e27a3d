#ifndef CPPMICROSERVICES_SERVICEREFERENCEBASE_H
#define CPPMICROSERVICES_SERVICEREFERENCEBASE_H

#include <cppmicroservices/Any.h>
#include <cppmicroservices/FrameworkExport.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace cppmicroservices {

class Bundle;
class ServiceReferenceBase;

namespace detail {
class CoreAccess;
struct ReferenceData;
}  // namespace detail

template <class S>
class ServiceReference;

}  // namespace cppmicroservices

namespace std {
template <>
struct hash<cppmicroservices::ServiceReferenceBase>;
}

namespace cppmicroservices {

// A reference to a service registration, bound to one interface id (possibly "").
// Copies share an immutable core; copying and assignment are atomic.
class US_Framework_EXPORT ServiceReferenceBase {
 public:
  ServiceReferenceBase(ServiceReferenceBase const& ref);

  // True while the service is registered (including during its UNREGISTERING event).
  explicit operator bool() const;

  ServiceReferenceBase& operator=(std::nullptr_t);

  ~ServiceReferenceBase();

  // Case-insensitive; an empty Any when absent. Throws std::logic_error on an
  // invalid (default or emptied) reference.
  Any GetProperty(std::string const& key) const;

  Bundle GetBundle() const;

  std::string GetInterfaceId() const;
  bool IsConvertibleTo(std::string const& interfaceid) const;

  bool operator<(ServiceReferenceBase const& reference) const;
  bool operator==(ServiceReferenceBase const& reference) const;

  ServiceReferenceBase& operator=(ServiceReferenceBase const& reference);

 private:
  friend class detail::CoreAccess;
  template <class S>
  friend class ServiceReference;
  friend struct std::hash<ServiceReferenceBase>;
  US_Framework_EXPORT friend std::ostream& operator<<(std::ostream& os, ServiceReferenceBase const& serviceRef);

  ServiceReferenceBase();
  explicit ServiceReferenceBase(std::shared_ptr<detail::ReferenceData const> data);

  void SetInterfaceId(std::string const& interfaceId);
  std::size_t Hash() const;

  std::shared_ptr<detail::ReferenceData const> Load() const;

  std::shared_ptr<detail::ReferenceData const> d;
};

US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, ServiceReferenceBase const& serviceRef);

}  // namespace cppmicroservices

namespace std {
template <>
struct hash<cppmicroservices::ServiceReferenceBase> {
  std::size_t operator()(cppmicroservices::ServiceReferenceBase const& sr) const { return sr.Hash(); }
};
}  // namespace std

#endif  // CPPMICROSERVICES_SERVICEREFERENCEBASE_H
