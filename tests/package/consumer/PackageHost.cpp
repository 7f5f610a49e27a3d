// The host: starts a framework and installs it for every module, then lets a
// consumer wait for a registry that a provider's factory service then supplies.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <foundation/cppmicroservices/Framework.hpp>

#include "Modules.hpp"

namespace {

int failed(const char* what) {
  std::printf("host: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  auto framework = std::make_shared<cppmicroservices::Framework>(cppmicroservices::FrameworkFactory().NewFramework());
  framework->Start();
  foundation::cppmicroservices::setFramework(framework);

  startAsking();  // no factory yet: the request waits
  const void* published = publishFactory();
  if (published == nullptr) return failed("the provider found no framework");
  const char* answer = finishAsking();
  std::printf("host: the registry answered: %s\n", answer);
  if (std::strcmp(answer, "pong") != 0) return failed("wrong answer");
  if (currentFactory() != published) return failed("the consumer does not see the provider's factory");
  withdrawFactory();
  if (currentFactory() != nullptr) return failed("the withdrawn factory is still current");

  foundation::cppmicroservices::setFramework(nullptr);
  framework->Stop();
  framework->WaitForStop(std::chrono::milliseconds(0));
  return 0;
}
