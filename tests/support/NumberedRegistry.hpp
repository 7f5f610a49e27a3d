// A registry that answers every request with its number, so a test can tell which
// createRegistry() call made the registry a consumer got.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <connector/request_response/RequestResponseRegistry.hpp>

namespace connector::testing {

class NumberedRegistry final : public request_response::RequestResponseRegistry {
 public:
  explicit NumberedRegistry(int number) : number(number) {}
  std::unique_ptr<request_response::Registration> registerProvider(
      std::shared_ptr<request_response::ServiceProviderBase>) override {
    return nullptr;
  }
  std::string request(const std::string&, const std::string&) override { return std::to_string(number); }
  bool hasProvider(const std::string&) const override { return false; }
  std::vector<std::string> requestTypes() const override { return {}; }
  const int number;
};

// The number of a registry that is a NumberedRegistry.
inline int numberOf(const std::shared_ptr<request_response::RequestResponseRegistry>& registry) {
  return static_cast<const NumberedRegistry&>(*registry).number;
}

}  // namespace connector::testing
