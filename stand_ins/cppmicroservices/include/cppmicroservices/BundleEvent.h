#ifndef CPPMICROSERVICES_BUNDLEEVENT_H
#define CPPMICROSERVICES_BUNDLEEVENT_H

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/FrameworkExport.h>

#include <cstdint>
#include <memory>
#include <ostream>

namespace cppmicroservices {

namespace detail {
struct BundleEventData;
}

// A change in a bundle's life cycle. The only bundle here is the system bundle, so
// the only event raised is BUNDLE_STOPPING, on the framework's shutdown thread.
// Bundle listeners get their events in order and never concurrently.
class US_Framework_EXPORT BundleEvent {
 public:
  enum Type : uint32_t {
    BUNDLE_INSTALLED = 0x00000001,
    BUNDLE_STARTED = 0x00000002,
    BUNDLE_STOPPED = 0x00000004,
    BUNDLE_UPDATED = 0x00000008,
    BUNDLE_UNINSTALLED = 0x00000010,
    BUNDLE_RESOLVED = 0x00000020,
    BUNDLE_UNRESOLVED = 0x00000040,
    BUNDLE_STARTING = 0x00000080,
    BUNDLE_STOPPING = 0x00000100,
    BUNDLE_LAZY_ACTIVATION = 0x00000200
  };

  BundleEvent();  // invalid event

  explicit operator bool() const;

  // The origin is the bundle itself.
  BundleEvent(Type type, Bundle const& bundle);

  // These throw std::logic_error on an invalid event.
  Bundle GetBundle() const;
  Type GetType() const;
  Bundle GetOrigin() const;

 private:
  std::shared_ptr<detail::BundleEventData const> d;
};

US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, BundleEvent::Type eventType);
US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, BundleEvent const& event);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_BUNDLEEVENT_H
