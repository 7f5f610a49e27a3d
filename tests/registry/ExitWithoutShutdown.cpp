// A host that skips its shutdown: it returns from main with its framework running,
// still installed as the process's framework, and a factory service registered
// and current. Nothing stops the framework before the process's static objects
// are destroyed; the library's teardown runs among them.
//
// Built twice. With CONNECTOR_EXIT_USES_THE_LIBRARY=1 the host registers a factory
// service and a request is served by it. The control (=0) is the same host without
// the library: it registers and uses a service of an interface of its own. The
// exit_without_shutdown test runs both under valgrind: whatever invalid access
// the control shows is the framework's own; the library may add none.
#include <cstdio>
#include <exception>
#include <memory>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <foundation/cppmicroservices/Framework.hpp>

#if CONNECTOR_EXIT_USES_THE_LIBRARY
#include <connector/request_response/RequestResponseRegistry.hpp>
#endif

namespace {

#if CONNECTOR_EXIT_USES_THE_LIBRARY
using Service = connector::request_response::detail::RequestResponseRegistryFactory;

struct HostFactory final : Service {
  std::shared_ptr<connector::request_response::RequestResponseRegistry> createRegistry() override { return nullptr; }
};

bool useTheService(cppmicroservices::BundleContext& context) {
  context.RegisterService<Service>(std::make_shared<HostFactory>());
  foundation::spf::Future<std::shared_ptr<connector::request_response::RequestResponseRegistry>> request =
      connector::request_response::getRequestResponseRegistry();
  return request.isReady();  // served by the service, found by the watch the request started
}
#else
struct Service {
  virtual ~Service() = default;
};

struct HostService final : Service {};

bool useTheService(cppmicroservices::BundleContext& context) {
  context.RegisterService<Service>(std::make_shared<HostService>());
  return context.GetService(context.GetServiceReference<Service>()) != nullptr;
}
#endif

int run() {
  cppmicroservices::Framework framework = cppmicroservices::FrameworkFactory().NewFramework();
  framework.Start();
  foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(framework));
  cppmicroservices::BundleContext context = framework.GetBundleContext();
  if (!useTheService(context)) {
    std::puts("the registered service was not used");
    return 1;
  }
  std::puts("main returns with the framework running");
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& error) {
    std::printf("unexpected error: %s\n", error.what());
    return 1;
  }
}
