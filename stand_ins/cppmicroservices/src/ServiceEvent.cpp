// ServiceEvent and its printers.

#include "Internal.h"

#include <cppmicroservices/Constants.h>
#include <cppmicroservices/ServiceEvent.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace cppmicroservices {

namespace detail {

// Carries a service event as one constant, shared data block holding the event type and a
// reference to the service. A default-constructed event has no block: it tests false, and both
// getters throw std::logic_error on it. Copies share the block, so handing an event to many
// listeners never duplicates the reference. The printers turn the type, and then the whole event,
// into text.
struct ServiceEventData {
  ServiceEvent::Type type;
  ServiceReferenceU reference;
};

}  // namespace detail

ServiceEvent::ServiceEvent() = default;

ServiceEvent::ServiceEvent(Type type, ServiceReferenceBase const& reference)
    : d(std::make_shared<detail::ServiceEventData const>(
          detail::ServiceEventData{type, ServiceReferenceU(reference)})) {}

ServiceEvent::ServiceEvent(ServiceEvent const& other) = default;
ServiceEvent& ServiceEvent::operator=(ServiceEvent const& other) = default;

ServiceEvent::operator bool() const { return static_cast<bool>(d); }

ServiceReferenceU ServiceEvent::GetServiceReference() const {
  if (!d) throw std::logic_error("invalid ServiceEvent");
  return d->reference;
}

ServiceEvent::Type ServiceEvent::GetType() const {
  if (!d) throw std::logic_error("invalid ServiceEvent");
  return d->type;
}

std::ostream& operator<<(std::ostream& os, ServiceEvent::Type const& type) {
  switch (type) {
    case ServiceEvent::SERVICE_REGISTERED:
      return os << "REGISTERED";
    case ServiceEvent::SERVICE_MODIFIED:
      return os << "MODIFIED";
    case ServiceEvent::SERVICE_UNREGISTERING:
      return os << "UNREGISTERING";
    case ServiceEvent::SERVICE_MODIFIED_ENDMATCH:
      return os << "MODIFIED_ENDMATCH";
  }
  // Reached by a value outside the four cases: 64 prints "unknown service event type (64)".
  return os << "unknown service event type (" << static_cast<uint32_t>(type) << ")";
}

std::ostream& operator<<(std::ostream& os, ServiceEvent const& event) {
  // Must come first, because the getters used below throw for an empty event.
  if (!event) return os << "NONE";
  // Properties are read when printing, so a later SetProperties shows up in an older event's text.
  ServiceReferenceU ref = event.GetServiceReference();
  return os << event.GetType() << " " << ref.GetProperty(Constants::SERVICE_ID).ToStringNoExcept()
            << " objectClass=" << ref.GetProperty(Constants::OBJECTCLASS).ToStringNoExcept() << ")";
}

}  // namespace cppmicroservices
