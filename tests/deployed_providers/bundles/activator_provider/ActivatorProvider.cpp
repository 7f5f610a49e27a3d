// A provider as a bundle with an activator: its Start registers a factory service
// under the bundle's name with the bundle's ranking (both compiled in:
// PROVIDER_NAME, PROVIDER_RANKING), its Stop unregisters it.
#include <memory>

#include <cppmicroservices/BundleActivator.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/ServiceRegistration.h>

#include "DeployedProvider.hpp"

namespace {

using connector::request_response::detail::RequestResponseRegistryFactory;

class ActivatorProvider final : public cppmicroservices::BundleActivator {
 public:
  void Start(cppmicroservices::BundleContext context) override {
    registration = context.RegisterService<RequestResponseRegistryFactory>(
        std::make_shared<deployed::NamedFactory>(PROVIDER_NAME),
        {{cppmicroservices::Constants::SERVICE_RANKING, cppmicroservices::Any(PROVIDER_RANKING)}});
  }
  void Stop(cppmicroservices::BundleContext) override {
    registration.Unregister();
    registration = {};
  }

 private:
  cppmicroservices::ServiceRegistration<RequestResponseRegistryFactory> registration;
};

}  // namespace

CPPMICROSERVICES_EXPORT_BUNDLE_ACTIVATOR(ActivatorProvider)
