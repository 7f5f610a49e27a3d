// examples/bundle_providers/GreetingFactory.hpp: the factory both provider bundles
// publish, with the registry it hands out (one request type, "greeting").
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <connector/request_response/RequestResponseRegistry.hpp>

namespace example_bundles {

namespace rr = connector::request_response;

// A registry that answers "greeting" itself and takes no other providers.
class GreetingRegistry final : public rr::RequestResponseRegistry {
 public:
  explicit GreetingRegistry(std::string greeting) : greeting(std::move(greeting)) {}
  std::unique_ptr<rr::Registration> registerProvider(std::shared_ptr<rr::ServiceProviderBase> provider) override {
    if (!provider) {
      throw std::invalid_argument("cannot register an empty provider");
    }
    throw std::logic_error("request type '" + provider->requestType() + "' already has a provider");
  }
  std::string request(const std::string& requestType, const std::string& payload) override {
    if (requestType != "greeting") {
      throw std::out_of_range("no provider for request type '" + requestType + "'");
    }
    return greeting + ", " + payload;
  }
  bool hasProvider(const std::string& requestType) const override { return requestType == "greeting"; }
  std::vector<std::string> requestTypes() const override { return {"greeting"}; }

 private:
  const std::string greeting;  // immutable: safe on any thread
};

// The factory: every request gets the same registry. Default-constructible, as
// a DS implementation class without references must be.
class GreetingFactory : public rr::detail::RequestResponseRegistryFactory {
 public:
  explicit GreetingFactory(std::string greeting = "hello")
      : registry(std::make_shared<GreetingRegistry>(std::move(greeting))) {}
  std::shared_ptr<rr::RequestResponseRegistry> createRegistry() override { return registry; }

 private:
  const std::shared_ptr<GreetingRegistry> registry;
};

}  // namespace example_bundles
