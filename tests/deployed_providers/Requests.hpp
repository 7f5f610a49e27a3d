// Requests as the deployed-provider tests make and read them.
#pragma once

#include <memory>
#include <string>

#include <connector/request_response/RequestResponseRegistry.hpp>

#include "DeployedProvider.hpp"
#include "Outcome.hpp"

namespace deployed {

using RegistryFuture = foundation::spf::Future<std::shared_ptr<connector::request_response::RequestResponseRegistry>>;

inline RegistryFuture ask() { return connector::request_response::getRequestResponseRegistry(); }

// What a request has come to by now, without waiting: the name of the provider
// whose factory served it, the error it failed with, or "<still waiting>".
inline std::string outcomeNow(RegistryFuture& request) {
  if (!request.isReady()) {
    return "<still waiting>";
  }
  return connector::testing::outcomeOf(request, [](const auto& registry) { return providerOf(registry); });
}

// The provider a new request is served by at once (or what outcomeNow says).
inline std::string servedAtOnce() {
  RegistryFuture request = ask();
  return outcomeNow(request);
}

// The provider whose factory the library holds as current, or "<none>".
inline std::string currentProvider() {
  std::shared_ptr<Factory> factory = connector::request_response::detail::getRequestResponseRegistryFactory();
  return factory ? providerOf(factory->createRegistry()) : std::string("<none>");
}

}  // namespace deployed
