#include "ThreadSafeRegistry.hpp"

#include <stdexcept>
#include <utility>

namespace example_provider {

namespace request_response = connector::request_response;

// Ends one provider's registration when destroyed. Not copyable: a copy would end
// the same registration twice.
class ProviderRegistration final : public request_response::Registration, private ModuleObject {
 public:
  ProviderRegistration(std::weak_ptr<ThreadSafeRegistry> registry, std::string requestType,
                       const request_response::ServiceProviderBase* provider)
      : registry(std::move(registry)), requestType(std::move(requestType)), provider(provider) {}
  ProviderRegistration(const ProviderRegistration&) = delete;
  ProviderRegistration& operator=(const ProviderRegistration&) = delete;

  ~ProviderRegistration() override {
    // An expired registry took its providers with it; there is nothing to end.
    if (const std::shared_ptr<ThreadSafeRegistry> owner = registry.lock()) {
      owner->unregister(requestType, provider);
    }
  }

 private:
  std::weak_ptr<ThreadSafeRegistry> registry;
  std::string requestType;
  // Identity only, never dereferenced: while the entry exists the registry owns it.
  const request_response::ServiceProviderBase* provider;
};

std::shared_ptr<ThreadSafeRegistry> ThreadSafeRegistry::create() {
  return std::make_shared<ThreadSafeRegistry>(Token{});
}

ThreadSafeRegistry::ThreadSafeRegistry(Token) {}

ThreadSafeRegistry::~ThreadSafeRegistry() = default;

std::unique_ptr<request_response::Registration> ThreadSafeRegistry::registerProvider(
    std::shared_ptr<request_response::ServiceProviderBase> provider) {
  if (!provider) {
    throw std::invalid_argument("cannot register an empty provider");
  }
  // The provider's own code runs before the lock is taken.
  std::string requestType = provider->requestType();
  const request_response::ServiceProviderBase* identity = provider.get();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // try_emplace leaves `provider` alone when the type is taken, so a refused
    // provider goes with this function's parameter, after the lock is released.
    if (!providers.try_emplace(requestType, std::move(provider)).second) {
      throw std::logic_error("request type '" + requestType + "' already has a provider");
    }
  }
  return std::make_unique<ProviderRegistration>(weak_from_this(), std::move(requestType), identity);
}

std::string ThreadSafeRegistry::request(const std::string& requestType, const std::string& payload) {
  std::shared_ptr<request_response::ServiceProviderBase> provider;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto entry = providers.find(requestType);
    if (entry != providers.end()) {
      provider = entry->second;
    }
  }
  if (!provider) {
    throw std::out_of_range("no provider for request type '" + requestType + "'");
  }
  // Our reference keeps the provider alive even if it is unregistered meanwhile.
  return provider->handleRequest(payload);
}

bool ThreadSafeRegistry::hasProvider(const std::string& requestType) const {
  std::lock_guard<std::mutex> lock(mutex);
  return providers.count(requestType) != 0;
}

std::vector<std::string> ThreadSafeRegistry::requestTypes() const {
  std::vector<std::string> types;
  std::lock_guard<std::mutex> lock(mutex);
  types.reserve(providers.size());
  for (const auto& entry : providers) {  // a std::map: already sorted
    types.push_back(entry.first);
  }
  return types;
}

void ThreadSafeRegistry::unregister(const std::string& requestType,
                                    const request_response::ServiceProviderBase* provider) noexcept {
  std::shared_ptr<request_response::ServiceProviderBase> removed;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex);
  const auto entry = providers.find(requestType);
  if (entry != providers.end() && entry->second.get() == provider) {
    removed = std::move(entry->second);
    providers.erase(entry);
  }
}

}  // namespace example_provider
