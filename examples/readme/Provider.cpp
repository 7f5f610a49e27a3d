// examples/readme/Provider.cpp: a provider module. A registry, one request provider,
// and the factory that hands the registry out, published as a service of the host's
// framework.
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/ServiceRegistration.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/cppmicroservices/Framework.hpp>

namespace rr = connector::request_response;

// The registry: RequestResponseRegistry's four operations. Every module that asks
// shares it, on any thread: one mutex guards the map, and nothing is called while
// it is held.
class MyRegistry final : public rr::RequestResponseRegistry, public std::enable_shared_from_this<MyRegistry> {
 public:
  std::unique_ptr<rr::Registration> registerProvider(std::shared_ptr<rr::ServiceProviderBase> provider) override {
    if (!provider) {
      throw std::invalid_argument("cannot register an empty provider");
    }
    std::string type = provider->requestType();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!providers.try_emplace(type, std::move(provider)).second) {
        throw std::logic_error("request type '" + type + "' already has a provider");
      }
    }
    return std::make_unique<MyRegistration>(weak_from_this(), std::move(type));
  }

  std::string request(const std::string& requestType, const std::string& payload) override {
    std::shared_ptr<rr::ServiceProviderBase> provider;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (auto entry = providers.find(requestType); entry != providers.end()) {
        provider = entry->second;
      }
    }
    if (!provider) {
      throw std::out_of_range("no provider for request type '" + requestType + "'");
    }
    return provider->handleRequest(payload);  // unlocked: it may take time, or call back
  }

  bool hasProvider(const std::string& requestType) const override {
    std::lock_guard<std::mutex> lock(mutex);
    return providers.count(requestType) != 0;
  }

  std::vector<std::string> requestTypes() const override {  // sorted: the map is
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> types;
    for (const auto& entry : providers) {
      types.push_back(entry.first);
    }
    return types;
  }

 private:
  // Destroying it ends the registration. It holds the registry weakly, so it may
  // outlive it.
  class MyRegistration final : public rr::Registration {
   public:
    MyRegistration(std::weak_ptr<MyRegistry> registry, std::string type)
        : registry(std::move(registry)), type(std::move(type)) {}
    ~MyRegistration() override {
      std::shared_ptr<rr::ServiceProviderBase> removed;  // released after the lock
      if (std::shared_ptr<MyRegistry> owner = registry.lock()) {
        std::lock_guard<std::mutex> lock(owner->mutex);
        if (auto entry = owner->providers.find(type); entry != owner->providers.end()) {
          removed = std::move(entry->second);
          owner->providers.erase(entry);
        }
      }
    }

   private:
    std::weak_ptr<MyRegistry> registry;
    std::string type;
  };

  mutable std::mutex mutex;  // guards providers
  std::map<std::string, std::shared_ptr<rr::ServiceProviderBase>> providers;
};

// A provider answers the requests of one type (ServiceProviderBase's two operations).
class GreetingProvider final : public rr::ServiceProviderBase {
 public:
  std::string requestType() const override { return "greeting"; }
  std::string handleRequest(const std::string& payload) override { return "hello, " + payload; }
};

// The factory: called once per request. This one hands every request the same registry.
class MyFactory final : public rr::detail::RequestResponseRegistryFactory {
 public:
  MyFactory() : registration(registry->registerProvider(std::make_shared<GreetingProvider>())) {}
  std::shared_ptr<rr::RequestResponseRegistry> createRegistry() override { return registry; }

 private:
  std::shared_ptr<MyRegistry> registry = std::make_shared<MyRegistry>();
  std::unique_ptr<rr::Registration> registration;  // declared after registry: ends first
};

// What the module published. The host calls publish and withdraw on one thread.
cppmicroservices::ServiceRegistration<rr::detail::RequestResponseRegistryFactory> published;

// Publishes the factory as a service of the host's framework: requests that wait are
// served inside RegisterService, on this thread. getFramework() is empty until the
// host installs a framework, so check it; without one, install the factory directly.
void publishMyFactory() {
  auto factory = std::make_shared<MyFactory>();
  if (std::shared_ptr<cppmicroservices::Framework> framework = foundation::cppmicroservices::getFramework()) {
    published = framework->GetBundleContext().RegisterService<rr::detail::RequestResponseRegistryFactory>(factory);
  } else {
    rr::detail::setRequestResponseRegistryFactory(factory);
  }
}

// Withdraws it: requests that wait then fail, and later ones wait for the next factory.
void withdrawMyFactory() {
  if (published) {
    published.Unregister();
    published = {};
  } else {
    rr::detail::setRequestResponseRegistryFactory(nullptr);
  }
}
