// A process that ends while requests wait. Run by RunAndExpect.cmake
// (connector_add_exit_test), which checks the exit code and every line written.
//
// A factory service is registered and then the current factory is cleared, so at
// exit the library's teardown finds that service still registered: stopping the
// watcher lists it by the factory interface id (which must still be alive) and
// reports it removed, and that report fails the requests waiting, made from three
// threads: each exactly once, oldest first, on the exiting thread, while the
// library's logger still exists.
#include <memory>
#include <string>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/cppmicroservices/Framework.hpp>

#include "WaitingAtExit.hpp"

namespace {

using connector::request_response::RequestResponseRegistry;
using connector::request_response::detail::RequestResponseRegistryFactory;

struct NoRegistry final : RequestResponseRegistryFactory {
  std::shared_ptr<RequestResponseRegistry> createRegistry() override { return nullptr; }
};

int run() {
  auto framework = std::make_shared<cppmicroservices::Framework>(cppmicroservices::FrameworkFactory().NewFramework());
  framework->Start();
  foundation::cppmicroservices::setFramework(framework);
  auto context = framework->GetBundleContext();
  context.RegisterService<RequestResponseRegistryFactory>(std::make_shared<NoRegistry>());

  if (connector::request_response::getRequestResponseRegistry().get() != nullptr) {
    connector::testing::sayAtExit("the registered factory did not serve the first request");
    return 1;
  }
  connector::request_response::detail::setRequestResponseRegistryFactory(nullptr);
  connector::testing::leaveRequestsWaiting(3, 2);
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& error) {
    connector::testing::sayAtExit(std::string("unexpected error: ") + error.what());
    return 1;
  }
}
