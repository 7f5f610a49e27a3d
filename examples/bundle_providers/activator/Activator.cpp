// examples/bundle_providers/activator/Activator.cpp: a provider bundle with an
// activator. The framework calls Start when the bundle starts: requests waiting
// for a factory are served inside it. Stop withdraws the factory.
#include <memory>

#include <cppmicroservices/BundleActivator.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/ServiceRegistration.h>

#include "GreetingFactory.hpp"

namespace {

using connector::request_response::detail::RequestResponseRegistryFactory;

class GreetingActivator final : public cppmicroservices::BundleActivator {
 public:
  void Start(cppmicroservices::BundleContext context) override {
    // The ranking decides between several factory services: the highest one is used.
    registration = context.RegisterService<RequestResponseRegistryFactory>(
        std::make_shared<example_bundles::GreetingFactory>("good day"),
        {{cppmicroservices::Constants::SERVICE_RANKING, cppmicroservices::Any(5)}});
  }
  void Stop(cppmicroservices::BundleContext) override {
    registration.Unregister();
    registration = {};
  }

 private:
  cppmicroservices::ServiceRegistration<RequestResponseRegistryFactory> registration;
};

}  // namespace

CPPMICROSERVICES_EXPORT_BUNDLE_ACTIVATOR(GreetingActivator)
