// BundleEvent and its printers.

#include "Internal.h"

#include <cppmicroservices/BundleEvent.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace cppmicroservices {

namespace detail {

// The Bundle members are real handles: a stored event counts as a holder of the framework and can
// put off the stop that follows the last handle.
struct BundleEventData {
  BundleEvent::Type type;
  Bundle bundle;
  Bundle origin;
};

}  // namespace detail

BundleEvent::BundleEvent() = default;

// Uses the same bundle as its origin. The data is built once as const, so no getter can alter it.
BundleEvent::BundleEvent(Type type, Bundle const& bundle)
    : d(std::make_shared<detail::BundleEventData const>(detail::BundleEventData{type, bundle, bundle})) {}

BundleEvent::operator bool() const { return static_cast<bool>(d); }

namespace {
// Shared by the getters, so that each one throws on an invalid event instead of reading through
// null. The returned reference lives only as long as d, which is why the getters return copies.
detail::BundleEventData const& Checked(std::shared_ptr<detail::BundleEventData const> const& d) {
  if (!d) throw std::logic_error("invalid BundleEvent");
  return *d;
}
}  // namespace

Bundle BundleEvent::GetBundle() const { return Checked(d).bundle; }

BundleEvent::Type BundleEvent::GetType() const { return Checked(d).type; }

Bundle BundleEvent::GetOrigin() const { return Checked(d).origin; }

std::ostream& operator<<(std::ostream& os, BundleEvent::Type eventType) {
  switch (eventType) {
    case BundleEvent::BUNDLE_INSTALLED:
      return os << "INSTALLED";
    case BundleEvent::BUNDLE_STARTED:
      return os << "STARTED";
    case BundleEvent::BUNDLE_STOPPED:
      return os << "STOPPED";
    case BundleEvent::BUNDLE_UPDATED:
      return os << "UPDATED";
    case BundleEvent::BUNDLE_UNINSTALLED:
      return os << "UNINSTALLED";
    case BundleEvent::BUNDLE_RESOLVED:
      return os << "RESOLVED";
    case BundleEvent::BUNDLE_UNRESOLVED:
      return os << "UNRESOLVED";
    case BundleEvent::BUNDLE_STARTING:
      return os << "STARTING";
    case BundleEvent::BUNDLE_STOPPING:
      return os << "STOPPING";
    case BundleEvent::BUNDLE_LAZY_ACTIVATION:
      return os << "LAZY_ACTIVATION";
  }
  // The cast prints the number; without it this operator would call itself.
  return os << "Unknown bundle event type (" << static_cast<uint32_t>(eventType) << ")";
}

std::ostream& operator<<(std::ostream& os, BundleEvent const& event) {
  // Must come first, since the getters below throw on an invalid event.
  if (!event) return os << "NONE";
  Bundle const bundle = event.GetBundle();
  // A stopping event prints "STOPPING #0 (" followed by the symbolic name and ")".
  return os << event.GetType() << " #" << bundle.GetBundleId() << " (" << bundle.GetSymbolicName() << ")";
}

}  // namespace cppmicroservices
