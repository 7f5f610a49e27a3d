/*
 * Installs a factory directly, with no framework involved, whose registries answer "pong"; the
 * returned address lets the host check that another module sees the same object.
 */
#include <memory>
#include <string>
#include <vector>

#include <connector/request_response/RequestResponseRegistry.hpp>

#include "Modules.hpp"

namespace {

using namespace connector::request_response;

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

}  // namespace

const void* installFactory() {
  auto factory = std::make_shared<PingFactory>();
  detail::setRequestResponseRegistryFactory(factory);
  // The local shared_ptr ends with this call, so the address is for comparing, not for keeping the
  // factory alive.
  return factory.get();
}
