// A bundle that provides nothing: the bundle a continuation stops while another
// bundle's start is delivering the registration that served it.
#include <cppmicroservices/BundleActivator.h>
#include <cppmicroservices/BundleContext.h>

namespace {

class Bystander final : public cppmicroservices::BundleActivator {
 public:
  void Start(cppmicroservices::BundleContext) override {}
  void Stop(cppmicroservices::BundleContext) override {}
};

}  // namespace

CPPMICROSERVICES_EXPORT_BUNDLE_ACTIVATOR(Bystander)
