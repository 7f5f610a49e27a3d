// example_provider::ThreadSafeRegistry: the provider module's RequestResponseRegistry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <connector/request_response/RequestResponseRegistry.hpp>

#include "ModuleObject.hpp"

namespace example_provider {

// A registry shared by every module that obtains it. One mutex guards the map from
// request type to provider; providers are called with it released, so requests run
// concurrently and a provider may use the registry itself.
//
// Created only through create(): the registrations it hands out refer back to it
// with a weak pointer, so a registration that outlives its registry ends harmlessly.
class ThreadSafeRegistry final : public connector::request_response::RequestResponseRegistry,
                                 public std::enable_shared_from_this<ThreadSafeRegistry>,
                                 private ModuleObject {
  struct Token {};

 public:
  static std::shared_ptr<ThreadSafeRegistry> create();

  explicit ThreadSafeRegistry(Token);
  ThreadSafeRegistry(const ThreadSafeRegistry&) = delete;
  ThreadSafeRegistry& operator=(const ThreadSafeRegistry&) = delete;
  ~ThreadSafeRegistry() override;

  std::unique_ptr<connector::request_response::Registration> registerProvider(
      std::shared_ptr<connector::request_response::ServiceProviderBase> provider) override;
  std::string request(const std::string& requestType, const std::string& payload) override;
  bool hasProvider(const std::string& requestType) const override;
  std::vector<std::string> requestTypes() const override;

 private:
  friend class ProviderRegistration;

  // Removes `provider` from `requestType`, unless another provider has taken its
  // place since (only the registration that added an entry removes it).
  void unregister(const std::string& requestType,
                  const connector::request_response::ServiceProviderBase* provider) noexcept;

  mutable std::mutex mutex;  // guards providers; nothing outside the class is called while held
  std::map<std::string, std::shared_ptr<connector::request_response::ServiceProviderBase>> providers;
};

}  // namespace example_provider
