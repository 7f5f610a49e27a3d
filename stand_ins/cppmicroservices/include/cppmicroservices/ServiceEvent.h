/*
 * Pairs one kind of service change with a reference to the service concerned. Both sit in shared
 * data that cannot be changed through the event. A default-constructed event is the invalid one,
 * so test it with operator bool before calling the getters. The typed getter takes the untyped
 * reference first and converts it to the wanted interface.
 */
#ifndef CPPMICROSERVICES_SERVICEEVENT_H
#define CPPMICROSERVICES_SERVICEEVENT_H

#include <cppmicroservices/FrameworkExport.h>
#include <cppmicroservices/ServiceReference.h>

#include <cstdint>
#include <memory>
#include <ostream>

namespace cppmicroservices {

namespace detail {
struct ServiceEventData;
}

class US_Framework_EXPORT ServiceEvent {
 public:
  enum Type : uint32_t {
    SERVICE_REGISTERED = 0x00000001,
    SERVICE_MODIFIED = 0x00000002,
    SERVICE_UNREGISTERING = 0x00000004,
    SERVICE_MODIFIED_ENDMATCH = 0x00000008
  };

  ServiceEvent();  // invalid event

  explicit operator bool() const;

  ServiceEvent(Type type, ServiceReferenceBase const& reference);
  ServiceEvent(ServiceEvent const& other);
  ServiceEvent& operator=(ServiceEvent const& other);

  // The registration's own reference (interface id ""). Throws std::logic_error
  // on an invalid event.
  ServiceReferenceU GetServiceReference() const;

  // The untyped reference carries the id "", so the conversion rebinds it to the id of S. It comes
  // back empty, without a throw, if the service is not registered under S.
  template <class S>
  ServiceReference<S> GetServiceReference() const {
    return ServiceReference<S>(GetServiceReference());
  }

  // Throws std::logic_error on an invalid event.
  Type GetType() const;

 private:
  std::shared_ptr<detail::ServiceEventData const> d;
};

US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, ServiceEvent::Type const& type);
US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, ServiceEvent const& event);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEEVENT_H
