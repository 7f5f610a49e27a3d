// example_provider: a module that provides the process's request/response registry.
//
// It publishes RequestResponseRegistryFactory services in the framework, one per
// publish, so that a host can show what two published factories do. Each factory
// owns one ThreadSafeRegistry with two providers registered, "greeting" and
// "reverse", and hands that same registry to every request: the registry is meant
// to be shared by every module that asks.

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/cppmicroservices/Framework.hpp>

#include "ExampleModule.hpp"
#include "ModuleObject.hpp"
#include "ThreadSafeRegistry.hpp"

namespace example_provider {
namespace {

namespace request_response = connector::request_response;
using FactoryInterface = request_response::detail::RequestResponseRegistryFactory;

// The host's log, set by every publish. Atomic: the factory logs from whatever
// thread the library calls it on.
std::atomic<connector_example_log_fn> hostLog{nullptr};

void say(const std::string& message) noexcept {
  if (const connector_example_log_fn log = hostLog.load()) {
    try {
      log(("provider: " + message).c_str());
    } catch (...) {  // out of memory for the line: it is dropped
    }
  }
}

std::atomic<unsigned> registriesHandedOut{0};

class GreetingProvider final : public request_response::ServiceProviderBase, private ModuleObject {
 public:
  std::string requestType() const override { return "greeting"; }
  std::string handleRequest(const std::string& payload) override { return "hello, " + payload; }
};

class ReverseProvider final : public request_response::ServiceProviderBase, private ModuleObject {
 public:
  std::string requestType() const override { return "reverse"; }
  std::string handleRequest(const std::string& payload) override {
    return std::string(payload.rbegin(), payload.rend());
  }
};

class ExampleFactory final : public FactoryInterface, private ModuleObject {
 public:
  ExampleFactory() : registry(ThreadSafeRegistry::create()) {
    registrations.push_back(registry->registerProvider(std::make_shared<GreetingProvider>()));
    registrations.push_back(registry->registerProvider(std::make_shared<ReverseProvider>()));
  }
  ExampleFactory(const ExampleFactory&) = delete;
  ExampleFactory& operator=(const ExampleFactory&) = delete;

  // Runs where the last reference goes: in the demo, inside the Unregister() that
  // withdraws the service, when the library lets go of the factory.
  ~ExampleFactory() override { say("factory released; its registry and providers go with it"); }

  std::shared_ptr<request_response::RequestResponseRegistry> createRegistry() override {
    ++registriesHandedOut;
    say("createRegistry called; hands out the factory's registry");
    return registry;
  }

 private:
  std::shared_ptr<ThreadSafeRegistry> registry;
  // Declared after `registry`, so destroyed first, while the registry still exists.
  std::vector<std::unique_ptr<request_response::Registration>> registrations;
};

using FactoryRegistration = cppmicroservices::ServiceRegistration<FactoryInterface>;

// Guards `published`: a leaf lock, never held across a framework call.
std::mutex publishedMutex;
std::deque<FactoryRegistration> published;  // oldest first

}  // namespace
}  // namespace example_provider

using namespace example_provider;

CONNECTOR_EXAMPLE_ENTRY_POINT int example_provider_publish(connector_example_log_fn log) noexcept {
  try {
    hostLog.store(log);
    const std::shared_ptr<cppmicroservices::Framework> framework = foundation::cppmicroservices::getFramework();
    if (!framework) {
      say("publish refused: no framework is installed");
      return 1;
    }
    cppmicroservices::BundleContext context = framework->GetBundleContext();
    auto factory = std::make_shared<ExampleFactory>();
    say("publishes a factory service");
    // Waiting requests are served inside this call, on this thread.
    FactoryRegistration registration = context.RegisterService<FactoryInterface>(factory);
    factory.reset();  // from now on the framework, and the library, decide its lifetime
    say("RegisterService returned");
    try {
      std::lock_guard<std::mutex> lock(publishedMutex);
      published.push_back(registration);
    } catch (...) {  // out of memory: not kept, so not left published either
      registration.Unregister();
      throw;
    }
    return 0;
  } catch (const std::exception& error) {
    say(std::string("publish failed: ") + error.what());
  } catch (...) {
    say("publish failed with an unknown exception");
  }
  return 1;
}

CONNECTOR_EXAMPLE_ENTRY_POINT int example_provider_withdraw(void) noexcept {
  try {
    FactoryRegistration withdrawn;
    bool found = false;
    bool others = false;
    {
      std::lock_guard<std::mutex> lock(publishedMutex);
      if (!published.empty()) {
        withdrawn = published.front();
        published.pop_front();
        found = true;
        others = !published.empty();
      }
    }
    if (!found) {  // said without the lock: the host's log function is foreign code
      say("withdraw refused: no factory is published");
      return 1;
    }
    say(std::string("withdraws its ") + (others ? "oldest " : "") + "factory service");
    withdrawn.Unregister();
    say("Unregister returned");
    return 0;
  } catch (const std::exception& error) {
    say(std::string("withdraw failed: ") + error.what());
  } catch (...) {
    say("withdraw failed with an unknown exception");
  }
  return 1;
}

CONNECTOR_EXAMPLE_ENTRY_POINT unsigned example_provider_registries_handed_out(void) noexcept {
  return registriesHandedOut.load();
}

CONNECTOR_EXAMPLE_ENTRY_POINT unsigned example_provider_live_objects(void) noexcept { return liveModuleObjects(); }
