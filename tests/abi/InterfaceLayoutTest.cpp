// The interface classes keep the virtual-table layout of 1.0: objects of a
// provider compiled against the frozen 1.0 headers are used through the current
// headers, by the freshly built library (which calls the factory's
// createRegistry) and by this consumer (the registry's and the registration's
// functions), and the 1.0 registry calls a ServiceProviderBase built here. A
// slot that moved lands a call in another function, and the answers differ or
// the process crashes.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

extern "C" void installBaselineFactory();

namespace connector::testing {
namespace {

using request_response::ServiceProviderBase;

class Echo final : public ServiceProviderBase {
 public:
  std::string requestType() const override { return "abi.echo"; }
  std::string handleRequest(const std::string& payload) override { return "echo: " + payload; }
};

TEST(InterfaceLayout, OneDotZeroProviderWorksThroughTheCurrentHeaders) {
  installBaselineFactory();
  const auto registry = request_response::getRequestResponseRegistry().get();
  ASSERT_NE(registry, nullptr) << "createRegistry did not answer";
  EXPECT_FALSE(registry->hasProvider("abi.echo"));
  auto registration = registry->registerProvider(std::make_shared<Echo>());
  ASSERT_NE(registration, nullptr);
  EXPECT_TRUE(registry->hasProvider("abi.echo"));
  EXPECT_EQ(registry->requestTypes(), std::vector<std::string>{"abi.echo"});
  EXPECT_EQ(registry->request("abi.echo", "ping"), "echo: ping");
  registration.reset();
  EXPECT_FALSE(registry->hasProvider("abi.echo")) << "destroying the registration did not unregister";
  request_response::detail::setRequestResponseRegistryFactory(nullptr);
}

}  // namespace
}  // namespace connector::testing
