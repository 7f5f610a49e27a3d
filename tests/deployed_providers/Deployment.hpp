// A framework with bundles installed the way a host deploys providers, for the
// tests of deployed providers: the host's order of set-up and teardown (docs/guarantees.md),
// bundles installed from their files and started through the framework, and a
// bounded wait for what DS does on its own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ServiceEvent.h>
#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/cppmicroservices/Framework.hpp>

#include "DeployedProvider.hpp"
#include "Expect.hpp"

namespace deployed {

using Factory = connector::request_response::detail::RequestResponseRegistryFactory;

// A started framework installed as the process's framework; the record reset.
// Its destruction is the host's shutdown: uninstall the framework, stop it, wait.
//
// DS (un)registers a component on a thread of its own when the component's bundle
// starts or stops, and the framework's Start and Stop of that bundle return only
// once those events have reached every listener (observed with 3.8.12); when
// another bundle's start or stop satisfies or unsatisfies the component, on that
// bundle's thread, inside the call. The tests still wait for the registrations
// they need with waitUntil, which costs nothing when they are there.
class Deployment {
 public:
  Deployment() : framework(cppmicroservices::FrameworkFactory().NewFramework()) {
    resetRecord();
    framework.Start();
    context = framework.GetBundleContext();
    // Every factory-service event wakes waitUntil; DS registers and unregisters
    // components on its own threads.
    listener = context.AddServiceListener(
        [this](const cppmicroservices::ServiceEvent&) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            ++events;
          }
          changed.notify_all();
        },
        "(objectclass=" + us_service_interface_iid<Factory>() + ")");
    foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(framework));
  }
  ~Deployment() {
    foundation::cppmicroservices::setFramework(nullptr);
    framework.Stop();
    framework.WaitForStop(std::chrono::milliseconds(0));
  }
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  // Installs the bundle of the file at `path` (not started).
  cppmicroservices::Bundle install(const std::string& path) {
    std::vector<cppmicroservices::Bundle> bundles = context.InstallBundles(path);
    if (bundles.size() != 1) {
      ADD_FAILURE() << path << " holds " << bundles.size() << " bundles";
      return bundles.at(0);
    }
    return bundles.front();
  }
  // Installs and starts it.
  cppmicroservices::Bundle start(const std::string& path) {
    cppmicroservices::Bundle bundle = install(path);
    bundle.Start();
    return bundle;
  }
  // Installs and starts the DS runtime.
  void startDeclarativeServices() { start(DEPLOYED_DECLARATIVE_SERVICES); }

  // The factory services registered now.
  std::size_t factoryServices() { return context.GetServiceReferences<Factory>().size(); }

  // Waits until `condition` holds, re-checked at every factory-service event;
  // false when it did not within connector::testing::kHangBound.
  bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + connector::testing::kHangBound;
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen = events;
      }
      if (condition()) {  // unlocked: it calls the framework
        return true;
      }
      std::unique_lock<std::mutex> lock(mutex);
      if (!changed.wait_until(lock, deadline, [&] { return events != seen; })) {
        return false;
      }
    }
  }
  // Waits until exactly `count` factory services are registered.
  bool waitForFactoryServices(std::size_t count) {
    return waitUntil([&] { return factoryServices() == count; });
  }

  cppmicroservices::Framework framework;
  cppmicroservices::BundleContext context;

 private:
  cppmicroservices::ListenerToken listener;
  std::mutex mutex;  // guards events; a leaf lock
  std::condition_variable changed;
  std::uint64_t events = 0;
};

}  // namespace deployed
