#ifndef CPPMICROSERVICES_SERVICEFACTORY_H
#define CPPMICROSERVICES_SERVICEFACTORY_H

#include <cppmicroservices/FrameworkExport.h>
#include <cppmicroservices/ServiceInterface.h>
#include <cppmicroservices/ServiceRegistration.h>

namespace cppmicroservices {

class Bundle;

// Produces a service object per using bundle. The framework caches the result
// while the bundle uses it and calls UngetService when it is released.
// The framework never holds one of its locks while calling these.
class US_Framework_EXPORT ServiceFactory {
 public:
  virtual ~ServiceFactory() = default;

  virtual InterfaceMapConstPtr GetService(Bundle const& bundle, ServiceRegistrationBase const& registration) = 0;

  virtual void UngetService(Bundle const& bundle, ServiceRegistrationBase const& registration,
                            InterfaceMapConstPtr const& service) = 0;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEFACTORY_H
