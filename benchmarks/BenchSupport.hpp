// What every benchmark shares: a registry that does nothing, and a factory that
// makes one per call with std::make_shared (one heap allocation), as a provider's
// factory typically does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <connector/request_response/RequestResponseRegistry.hpp>

namespace connector::bench {

using request_response::RequestResponseRegistry;
using request_response::detail::RequestResponseRegistryFactory;
using RegistryPtr = std::shared_ptr<RequestResponseRegistry>;
using FactoryPtr = std::shared_ptr<RequestResponseRegistryFactory>;

class NullRegistry final : public RequestResponseRegistry {
 public:
  std::unique_ptr<request_response::Registration> registerProvider(
      std::shared_ptr<request_response::ServiceProviderBase>) override {
    return nullptr;
  }
  std::string request(const std::string&, const std::string&) override { return {}; }
  bool hasProvider(const std::string&) const override { return false; }
  std::vector<std::string> requestTypes() const override { return {}; }
};

class MakingFactory final : public RequestResponseRegistryFactory {
 public:
  RegistryPtr createRegistry() override { return std::make_shared<NullRegistry>(); }
};

// One factory for the whole run, built before any benchmark is timed.
inline const FactoryPtr& benchFactory() {
  static const FactoryPtr factory = std::make_shared<MakingFactory>();
  return factory;
}

}  // namespace connector::bench
