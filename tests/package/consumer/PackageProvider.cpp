// A provider module: publishes a RequestResponseRegistryFactory service in the
// framework the host installed.
#include <memory>
#include <string>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/ServiceRegistration.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/cppmicroservices/Framework.hpp>

#include "Modules.hpp"

namespace {

using namespace connector::request_response;

// A stub: request() ignores both arguments, so it answers "pong" even for a type that
// hasProvider() denies.
class PingRegistry final : public RequestResponseRegistry {
 public:
  std::unique_ptr<Registration> registerProvider(std::shared_ptr<ServiceProviderBase>) override { return nullptr; }
  std::string request(const std::string&, const std::string&) override { return "pong"; }
  bool hasProvider(const std::string& type) const override { return type == "ping"; }
  std::vector<std::string> requestTypes() const override { return {"ping"}; }
};

class PingFactory final : public detail::RequestResponseRegistryFactory {
 public:
  std::shared_ptr<RequestResponseRegistry> createRegistry() override { return std::make_shared<PingRegistry>(); }
};

// Kept at namespace scope because withdrawFactory() needs the handle that publishFactory()
// obtained. It holds one registration, so publish and withdraw in pairs.
cppmicroservices::ServiceRegistration<detail::RequestResponseRegistryFactory> published;

}  // namespace

const void* publishFactory() {
  const std::shared_ptr<cppmicroservices::Framework> framework = foundation::cppmicroservices::getFramework();
  // Leaves before anything is created or registered, so `published` is unchanged when the caller
  // gets nullptr.
  if (!framework) return nullptr;
  cppmicroservices::BundleContext context = framework->GetBundleContext();
  auto factory = std::make_shared<PingFactory>();
  // Registered under the interface type, the one consumers look up, and not under PingFactory.
  published = context.RegisterService<detail::RequestResponseRegistryFactory>(factory);
  return factory.get();
}

// Call this only after publishFactory() returned an address, since Unregister() needs a valid
// registration.
void withdrawFactory() {
  published.Unregister();
  published = nullptr;
}
