// examples/bundle_providers/BundleHost.cpp: a host that deploys the two provider
// bundles. It starts the framework and installs it for the library, starts the DS
// runtime, then each provider bundle in turn, and asks for a registry.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/cppmicroservices/Framework.hpp>

namespace rr = connector::request_response;
using RegistryFuture = foundation::spf::Future<std::shared_ptr<rr::RequestResponseRegistry>>;

// Installs the bundle in the file at `path` (the build compiles the paths in: BUNDLE_PROVIDERS_*).
cppmicroservices::Bundle install(cppmicroservices::BundleContext context, const std::string& path) {
  return context.InstallBundles(path).at(0);
}

std::string greet(RegistryFuture& request) {
  if (!request.waitFor(std::chrono::seconds(2))) {  // a missing provider shows, instead of a hang
    return "no registry within two seconds";
  }
  return request.get()->request("greeting", "world");
}

int main() {
  cppmicroservices::Framework framework = cppmicroservices::FrameworkFactory().NewFramework();
  framework.Start();
  foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(framework));
  cppmicroservices::BundleContext context = framework.GetBundleContext();

  // The DS runtime is a bundle too; it activates components of bundles started after it.
  install(context, BUNDLE_PROVIDERS_DS_RUNTIME).Start();
  cppmicroservices::Bundle component = install(context, BUNDLE_PROVIDERS_DS_BUNDLE);
  cppmicroservices::Bundle activator = install(context, BUNDLE_PROVIDERS_ACTIVATOR_BUNDLE);

  component.Start();  // DS registers the component's factory service; nothing is activated yet
  RegistryFuture first = rr::getRequestResponseRegistry();  // activates the component
  std::cout << greet(first) << '\n';                        // hello, world
  component.Stop();                                         // withdraws its factory

  RegistryFuture second = rr::getRequestResponseRegistry();  // waits: no factory now
  activator.Start();                                         // serves it, inside Start
  std::cout << greet(second) << '\n';                        // good day, world
  activator.Stop();

  foundation::cppmicroservices::setFramework(nullptr);
  framework.Stop();
  framework.WaitForStop(std::chrono::milliseconds(0));
  std::cout << "host: done\n";
}
