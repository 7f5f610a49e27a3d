// A provider module as it was compiled against the 1.0 public headers (the frozen
// copy in baseline-1.0/, and nothing of the current public/ tree): a factory, its
// registry and the registry's registrations. Loaded by interface_layout_test,
// which uses them through the current headers, and hands them providers built
// from those.
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <connector/request_response/RequestResponseRegistry.hpp>

namespace {

using namespace connector::request_response;

class BaselineRegistry;

class BaselineRegistration final : public Registration {
 public:
  BaselineRegistration(std::shared_ptr<BaselineRegistry> registry, std::string type)
      : registry(std::move(registry)), type(std::move(type)) {}
  ~BaselineRegistration() override;

 private:
  std::shared_ptr<BaselineRegistry> registry;
  std::string type;
};

class BaselineRegistry final : public RequestResponseRegistry, public std::enable_shared_from_this<BaselineRegistry> {
 public:
  std::unique_ptr<Registration> registerProvider(std::shared_ptr<ServiceProviderBase> provider) override {
    if (!provider) {
      throw std::invalid_argument("no provider");
    }
    std::string type = provider->requestType();
    std::lock_guard<std::mutex> lock(mutex);
    if (!providers.emplace(type, std::move(provider)).second) {
      throw std::logic_error("the type has a provider");
    }
    return std::make_unique<BaselineRegistration>(shared_from_this(), type);
  }
  std::string request(const std::string& requestType, const std::string& payload) override {
    std::shared_ptr<ServiceProviderBase> provider;
    {
      std::lock_guard<std::mutex> lock(mutex);
      provider = providers.at(requestType);
    }
    return provider->handleRequest(payload);
  }
  bool hasProvider(const std::string& requestType) const override {
    std::lock_guard<std::mutex> lock(mutex);
    return providers.count(requestType) != 0;
  }
  std::vector<std::string> requestTypes() const override {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> types;
    for (const auto& entry : providers) {
      types.push_back(entry.first);
    }
    return types;
  }
  void unregister(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex);
    providers.erase(type);
  }

 private:
  mutable std::mutex mutex;  // guards providers
  std::map<std::string, std::shared_ptr<ServiceProviderBase>> providers;
};

BaselineRegistration::~BaselineRegistration() { registry->unregister(type); }

class BaselineFactory final : public detail::RequestResponseRegistryFactory {
 public:
  std::shared_ptr<RequestResponseRegistry> createRegistry() override { return std::make_shared<BaselineRegistry>(); }
};

}  // namespace

// Installs the factory as the library's current factory.
extern "C" __attribute__((visibility("default"))) void installBaselineFactory() {
  detail::setRequestResponseRegistryFactory(std::make_shared<BaselineFactory>());
}
