// Compiles with nothing but the library's usage requirements: the chief header
// brings everything a provider or a consumer names.
#include <connector/request_response/RequestResponseRegistry.hpp>

namespace {
[[maybe_unused]] void nameEverything() {
  using namespace connector::request_response;
  [[maybe_unused]] foundation::spf::Future<std::shared_ptr<RequestResponseRegistry>> (*request)() =
      &getRequestResponseRegistry;
  [[maybe_unused]] auto get = &detail::getRequestResponseRegistryFactory;
  [[maybe_unused]] auto set = &detail::setRequestResponseRegistryFactory;
  [[maybe_unused]] Registration registration;
  [[maybe_unused]] ServiceProviderBase* provider = nullptr;
}
}  // namespace
