#ifndef CPPMICROSERVICES_BUNDLECONTEXT_H
#define CPPMICROSERVICES_BUNDLECONTEXT_H

#include <cppmicroservices/Any.h>
#include <cppmicroservices/FrameworkExport.h>
#include <cppmicroservices/GlobalConfig.h>
#include <cppmicroservices/IllegalStateException.h>
#include <cppmicroservices/ListenerFunctors.h>
#include <cppmicroservices/ListenerToken.h>
#include <cppmicroservices/ServiceInterface.h>
#include <cppmicroservices/ServiceRegistration.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace cppmicroservices {

class Bundle;
class ServiceFactory;

namespace detail {
class CoreAccess;
class ContextData;
}  // namespace detail

// The system bundle's execution context. A cheap handle: all copies share one
// context, which becomes invalid for good when the framework stops.
//
// Every non-trivial member checks, in this order: its argument (for some
// members), then the context, throwing IllegalStateException("The bundle
// context is no longer valid"), then does the work.
class US_Framework_EXPORT BundleContext {
 public:
  BundleContext();  // invalid context

  bool operator==(BundleContext const& rhs) const;

  explicit operator bool() const;

  BundleContext& operator=(std::nullptr_t);

  // A framework property (from the FrameworkConfiguration); empty if absent.
  Any GetProperty(std::string const& key) const;

  Bundle GetBundle() const;

  [[nodiscard]] ServiceRegistrationU RegisterService(InterfaceMapConstPtr const& service,
                                                     ServiceProperties const& properties = ServiceProperties());

  template <class I1, class... Interfaces, class Impl>
  ServiceRegistration<I1, Interfaces...> RegisterService(std::shared_ptr<Impl> const& impl,
                                                         ServiceProperties const& properties = ServiceProperties()) {
    InterfaceMapConstPtr servicePointers = MakeInterfaceMap<I1, Interfaces...>(impl);
    return ServiceRegistration<I1, Interfaces...>(RegisterService(servicePointers, properties));
  }

  template <class I1, class... Interfaces>
  ServiceRegistration<I1, Interfaces...> RegisterService(std::shared_ptr<ServiceFactory> const& factory,
                                                         ServiceProperties const& properties = ServiceProperties()) {
    InterfaceMapConstPtr servicePointers = MakeInterfaceMap<I1, Interfaces...>(factory);
    return ServiceRegistration<I1, Interfaces...>(RegisterService(servicePointers, properties));
  }

  // Non-empty clazz: the services registered under clazz, best first (highest
  // service.ranking, then lowest service.id). Empty clazz: registration order,
  // unless the filter names the object classes.
  std::vector<ServiceReferenceU> GetServiceReferences(std::string const& clazz,
                                                      std::string const& filter = std::string());

  template <class S>
  std::vector<ServiceReference<S>> GetServiceReferences(std::string const& filter = std::string()) {
    std::string const& clazz = us_service_interface_iid<S>();
    if (clazz.empty())
      throw ServiceException("The service interface class has no CPPMICROSERVICES_DECLARE_SERVICE_INTERFACE macro");
    std::vector<ServiceReferenceU> refs = GetServiceReferences(clazz, filter);
    return std::vector<ServiceReference<S>>(refs.begin(), refs.end());
  }

  ServiceReferenceU GetServiceReference(std::string const& clazz);

  template <class S>
  ServiceReference<S> GetServiceReference() {
    std::string const& clazz = us_service_interface_iid<S>();
    if (clazz.empty())
      throw ServiceException("The service interface class has no CPPMICROSERVICES_DECLARE_SERVICE_INTERFACE macro");
    return ServiceReference<S>(GetServiceReference(clazz));
  }

  // The returned pointers keep the service object alive, also after it is unregistered.
  std::shared_ptr<void> GetService(ServiceReferenceBase const& reference);
  InterfaceMapConstPtr GetService(ServiceReferenceU const& reference);

  template <class S>
  std::shared_ptr<S> GetService(ServiceReference<S> const& reference) {
    return std::static_pointer_cast<S>(GetService(static_cast<ServiceReferenceBase const&>(reference)));
  }

  // Events are delivered synchronously on the thread that changes the service,
  // with no framework lock held.
  ListenerToken AddServiceListener(ServiceListener const& listener, std::string const& filter = std::string());
  ListenerToken AddFrameworkListener(FrameworkListener const& listener);
  // Bundle events reach a listener in order, never concurrently. The one raised
  // here is the system bundle's BUNDLE_STOPPING: on the framework's shutdown
  // thread, while the context still works, after which the context and all its
  // listeners go without further events.
  ListenerToken AddBundleListener(BundleListener const& listener);
  // Removes a service, framework or bundle listener; a default or moved-from
  // token does nothing.
  void RemoveListener(ListenerToken token);
  // Removes one bundle listener holding a callable of the same type (for a
  // function pointer: the same function).
  US_DEPRECATED void RemoveBundleListener(BundleListener const& listener);

 private:
  friend class detail::CoreAccess;

  explicit BundleContext(std::shared_ptr<detail::ContextData> data);

  std::shared_ptr<detail::ContextData> d;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_BUNDLECONTEXT_H
