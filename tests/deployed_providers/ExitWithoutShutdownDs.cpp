// A host that skips its shutdown with a DS provider: it starts the DS runtime and
// the bundle of a delayed component that provides a factory service, uses the
// service, and returns from main with the framework running and still installed
// as the process's framework.
//
// Built twice. With DEPLOYED_EXIT_USES_THE_LIBRARY=1 a request is served by the
// component, so the library watches the framework and holds the component's
// factory when the process's static objects are destroyed. The control (=0) gets
// the service itself and never calls the library (which is loaded all the same:
// the component's factory class comes from it). The
// exit_without_shutdown_ds_provider test runs both under valgrind and compares.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ServiceEvent.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/cppmicroservices/Framework.hpp>

#include "DeployedProvider.hpp"

namespace {

using Factory = connector::request_response::detail::RequestResponseRegistryFactory;

// Waits (at most 30 s) until DS, on a thread of its own, has registered a factory
// service.
bool waitForAFactoryService(cppmicroservices::BundleContext& context) {
  std::mutex mutex;  // guards registered
  std::condition_variable changed;
  bool registered = false;
  cppmicroservices::ListenerToken token = context.AddServiceListener(
      [&](const cppmicroservices::ServiceEvent&) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          registered = true;
        }
        changed.notify_all();
      },
      "(objectclass=" + us_service_interface_iid<Factory>() + ")");
  bool found = !context.GetServiceReferences<Factory>().empty();
  if (!found) {
    std::unique_lock<std::mutex> lock(mutex);
    found = changed.wait_for(lock, std::chrono::seconds(30), [&] { return registered; });
  }
  context.RemoveListener(std::move(token));
  return found;
}

std::string useTheService([[maybe_unused]] cppmicroservices::BundleContext& context) {
#if DEPLOYED_EXIT_USES_THE_LIBRARY
  return deployed::providerOf(connector::request_response::getRequestResponseRegistry().get());
#else
  std::shared_ptr<Factory> factory = context.GetService(context.GetServiceReference<Factory>());
  return factory ? deployed::providerOf(factory->createRegistry()) : "<no object>";
#endif
}

}  // namespace

int main() {
  cppmicroservices::Framework framework = cppmicroservices::FrameworkFactory().NewFramework();
  framework.Start();
  foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(framework));
  cppmicroservices::BundleContext context = framework.GetBundleContext();
  context.InstallBundles(DEPLOYED_DECLARATIVE_SERVICES).at(0).Start();
  context.InstallBundles(DEPLOYED_BUNDLE_DS_DELAYED).at(0).Start();
  if (!waitForAFactoryService(context)) {
    std::puts("DS registered no factory service");
    return 1;
  }
  const std::string provider = useTheService(context);
  if (provider != "ds_delayed") {
    std::printf("served by %s, not by the component\n", provider.c_str());
    return 1;
  }
  std::puts("main returns with the framework running");
  return 0;
}
