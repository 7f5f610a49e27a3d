// The Bundle handle on the system bundle, and its state printer.

#include "Internal.h"

#include <cppmicroservices/Constants.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

namespace cppmicroservices {

using detail::CoreAccess;

Bundle::Bundle() = default;
Bundle::Bundle(Bundle const&) = default;
Bundle::Bundle(Bundle&&) noexcept = default;
Bundle& Bundle::operator=(Bundle const&) = default;
Bundle& Bundle::operator=(Bundle&&) noexcept = default;
Bundle::~Bundle() = default;
Bundle::Bundle(std::shared_ptr<detail::FrameworkCore> core) : d(std::move(core)) {}

// Compares the core's address, not the owner: MakeBundle gives handles that own an anchor but
// point at the core, so handles with different anchors still compare equal.
bool Bundle::operator==(Bundle const& rhs) const { return d == rhs.d; }

Bundle::operator bool() const { return static_cast<bool>(d); }

Bundle& Bundle::operator=(std::nullptr_t) {
  d.reset();
  return *this;
}

Bundle::State Bundle::GetState() const { return CoreAccess::Checked(*this).State(); }

// Context() can be null, and the caller then gets an empty context that tests false.
BundleContext Bundle::GetBundleContext() const {
  auto ctx = CoreAccess::Checked(*this).Context();
  return ctx ? CoreAccess::MakeContext(std::move(ctx)) : BundleContext();
}

// Checked is called for its check alone. The Framework constructor relies on the 0 to accept this
// bundle.
long Bundle::GetBundleId() const {
  CoreAccess::Checked(*this);
  return 0;
}

std::string Bundle::GetLocation() const {
  CoreAccess::Checked(*this);
  return Constants::SYSTEM_BUNDLE_LOCATION;
}

std::string Bundle::GetSymbolicName() const {
  CoreAccess::Checked(*this);
  return Constants::SYSTEM_BUNDLE_SYMBOLICNAME;
}

void Bundle::Start() { CoreAccess::Checked(*this).Start(); }

// Returns once the shutdown thread is started, not when the framework has stopped; use WaitForStop
// for that.
void Bundle::Stop() { CoreAccess::Checked(*this).Stop(); }

std::ostream& operator<<(std::ostream& os, Bundle::State state) {
  switch (state) {
    case Bundle::STATE_UNINSTALLED:
      return os << "UNINSTALLED";
    case Bundle::STATE_INSTALLED:
      return os << "INSTALLED";
    case Bundle::STATE_RESOLVED:
      return os << "RESOLVED";
    case Bundle::STATE_STARTING:
      return os << "STARTING";
    case Bundle::STATE_STOPPING:
      return os << "STOPPING";
    case Bundle::STATE_ACTIVE:
      return os << "ACTIVE";
  }
  // Reached for a value outside the enumerators. The cast is needed, as streaming state itself
  // would call this operator again without end.
  return os << "Unknown bundle state (" << static_cast<uint32_t>(state) << ")";
}

}  // namespace cppmicroservices
