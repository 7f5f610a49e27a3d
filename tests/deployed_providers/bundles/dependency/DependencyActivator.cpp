// The bundle that provides the service the dependent DS component needs: its
// start satisfies that component, its stop leaves the component unsatisfied.
#include <memory>

#include <cppmicroservices/BundleActivator.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ServiceRegistration.h>

#include "DeployedProvider.hpp"

namespace {

class TheDependency final : public deployed::Dependency {};

class DependencyActivator final : public cppmicroservices::BundleActivator {
 public:
  void Start(cppmicroservices::BundleContext context) override {
    registration = context.RegisterService<deployed::Dependency>(std::make_shared<TheDependency>());
  }
  void Stop(cppmicroservices::BundleContext) override {
    registration.Unregister();
    registration = {};
  }

 private:
  cppmicroservices::ServiceRegistration<deployed::Dependency> registration;
};

}  // namespace

CPPMICROSERVICES_EXPORT_BUNDLE_ACTIVATOR(DependencyActivator)
