#ifndef CPPMICROSERVICES_BUNDLE_H
#define CPPMICROSERVICES_BUNDLE_H

#include <cppmicroservices/FrameworkExport.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace cppmicroservices {

class BundleContext;

namespace detail {
class CoreAccess;
class FrameworkCore;
}  // namespace detail

// A handle on a bundle. The only bundle there is here is the system bundle
// (the framework itself). Every handle keeps the framework alive; when the
// last one goes, the framework is shut down and waited for.
// Every member except the operators throws std::invalid_argument("invalid bundle")
// on a default-constructed handle.
class US_Framework_EXPORT Bundle {
 public:
  enum State : uint32_t {
    STATE_UNINSTALLED = 0x01,
    STATE_INSTALLED = 0x02,
    STATE_RESOLVED = 0x04,
    STATE_STARTING = 0x08,
    STATE_STOPPING = 0x10,
    STATE_ACTIVE = 0x20
  };

  Bundle();
  Bundle(Bundle const&);
  Bundle(Bundle&&) noexcept;
  Bundle& operator=(Bundle const&);
  Bundle& operator=(Bundle&&) noexcept;
  virtual ~Bundle();

  bool operator==(Bundle const& rhs) const;

  explicit operator bool() const;

  Bundle& operator=(std::nullptr_t);

  State GetState() const;

  // Invalid unless the bundle is STARTING, ACTIVE or STOPPING.
  BundleContext GetBundleContext() const;

  long GetBundleId() const;
  std::string GetLocation() const;
  std::string GetSymbolicName() const;

  void Start();

  // Asynchronous for the system bundle: returns at once, a shutdown thread does the work.
  void Stop();

 protected:
  friend class detail::CoreAccess;

  explicit Bundle(std::shared_ptr<detail::FrameworkCore> core);

  std::shared_ptr<detail::FrameworkCore> d;
};

US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, Bundle::State state);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_BUNDLE_H
