// Processes that end while requests wait, one scenario per run: the argument
// names it (the table `scenarios` below). Run by RunAndExpect.cmake
// (connector_add_exit_test and registry_add_output_test), which checks the exit
// code and that the output is exactly the expected lines, written by
// connector::testing::sayAtExit.
#include <cstdlib>
#include <cstring>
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

using connector::request_response::getRequestResponseRegistry;
using connector::request_response::RequestResponseRegistry;
using connector::request_response::detail::RequestResponseRegistryFactory;
using connector::request_response::detail::setRequestResponseRegistryFactory;
using connector::testing::sayAtExit;
using RegistryFuture = foundation::spf::Future<std::shared_ptr<RequestResponseRegistry>>;

struct NoRegistry final : RequestResponseRegistryFactory {
  std::shared_ptr<RequestResponseRegistry> createRegistry() override { return nullptr; }
};

// A started framework that is never destroyed, so it runs until the process is
// gone: its last handle is not one of the statics destroyed before the library's.
const std::shared_ptr<cppmicroservices::Framework>& outlivingFramework() {
  static const auto* const outliving = new std::shared_ptr<cppmicroservices::Framework>(
      std::make_shared<cppmicroservices::Framework>(cppmicroservices::FrameworkFactory().NewFramework()));
  (*outliving)->Start();
  return *outliving;
}

// Registers a NoRegistry factory service, checks that it serves a request, then
// clears the current factory, leaving the service registered. False, said,
// when the service did not serve.
bool registerThenClear(cppmicroservices::BundleContext context) {
  context.RegisterService<RequestResponseRegistryFactory>(std::make_shared<NoRegistry>());
  if (getRequestResponseRegistry().get() != nullptr) {
    sayAtExit("the registered factory did not serve the first request");
    return false;
  }
  setRequestResponseRegistryFactory(nullptr);
  return true;
}

// exit_with_waiting_requests. A factory service is registered and then the
// current factory is cleared, so at exit the library's teardown finds that
// service still registered: stopping the watcher lists it by the factory
// interface id (which must still be alive) and reports it removed, and that
// report fails the requests waiting, made from three threads: each exactly once,
// oldest first, on the exiting thread, while the library's logger still exists.
int withWaitingRequests() {
  auto framework = std::make_shared<cppmicroservices::Framework>(cppmicroservices::FrameworkFactory().NewFramework());
  framework->Start();
  foundation::cppmicroservices::setFramework(framework);
  if (!registerThenClear(framework->GetBundleContext())) {
    return 1;
  }
  connector::testing::leaveRequestsWaiting(3, 2);
  return 0;
}

// Reports how a request ended; the first round asks once more.
struct Report {
  int number;
  bool first;
  void operator()(RegistryFuture& resolved) const {
    sayAtExit(std::string(first ? "request " : "re-request ") + std::to_string(number) +
              " at exit: " + connector::testing::servedOrError(resolved));
    if (first) {
      getRequestResponseRegistry().then(Report{number, false});
      return;
    }
    // The tracker is gone by now, its teardown still running: a request waits for
    // good and its continuation never runs (so a consumer that asks again
    // whenever a request fails stops).
    auto late = getRequestResponseRegistry();
    sayAtExit("late request " + std::to_string(number) +
              " at exit: " + (late.isReady() ? connector::testing::servedOrError(late) : "pending"));
  }
};

// exit_with_a_factory_service_registered. The process ends while a factory
// service is still registered in a framework that outlives the library. At exit
// the library's teardown first stops the watcher, whose scan lists the
// registered factory service by the factory interface id (which must still be
// alive) and reports it removed. That report fails the two waiting requests
// while the tracker still exists; each one's continuation asks again, and those
// requests wait in the tracker until its destruction fails them. Had the scan
// found nothing, the tracker's destruction would fail the first two requests and
// the re-requests, made once the tracker is gone, would wait for good, unreported.
int withAFactoryServiceRegistered() {
  const std::shared_ptr<cppmicroservices::Framework>& framework = outlivingFramework();
  foundation::cppmicroservices::setFramework(framework);
  if (!registerThenClear(framework->GetBundleContext())) {
    return 1;
  }
  for (int number = 1; number <= 2; ++number) {
    getRequestResponseRegistry().then(Report{number, true});
  }
  sayAtExit("main returns with 2 requests waiting");
  return 0;
}

// Asks once more (that request waits: the factory is cleared first), then ends the process.
struct ExitOnceServed {
  void operator()(RegistryFuture& resolved) const {
    sayAtExit("request 1: " + connector::testing::servedOrError(resolved) + ", exiting");
    setRequestResponseRegistryFactory(nullptr);
    getRequestResponseRegistry().then(connector::testing::ExitReport{4});
    std::exit(0);  // NOLINT(concurrency-mt-unsafe): the point of the test; no other thread runs
  }
};

// exit_inside_a_continuation_<how>. A continuation ends the process with exit()
// while other requests of the same resolution wait behind it; `how` says who
// serves the three waiting requests: "direct" (setRequestResponseRegistryFactory,
// the tracker held by nobody but its handle) or "service" (a factory service's
// registration, whose delivery holds the tracker). The first request's
// continuation calls exit(0) on the serving thread: the library's teardown runs
// on top of that resolution, which never resumes. The other two requests were
// detached by it but not reached; the teardown must fail them (oldest first,
// while the logger lives) rather than leave them neither served nor failed, and
// with them a request queued after the resolution began.
int insideAContinuation(bool direct) {
  const std::shared_ptr<cppmicroservices::Framework>& framework = outlivingFramework();
  foundation::cppmicroservices::setFramework(framework);

  getRequestResponseRegistry().then(ExitOnceServed{});
  getRequestResponseRegistry().then(connector::testing::ExitReport{2});
  getRequestResponseRegistry().then(connector::testing::ExitReport{3});
  if (direct) {
    setRequestResponseRegistryFactory(std::make_shared<NoRegistry>());
  } else {
    static auto* const registration = new cppmicroservices::ServiceRegistration<RequestResponseRegistryFactory>(
        framework->GetBundleContext().RegisterService<RequestResponseRegistryFactory>(std::make_shared<NoRegistry>()));
    static_cast<void>(registration);
  }
  sayAtExit("the resolution went on after exit()");
  return 1;
}

struct Scenario {
  const char* name;  // the argument that selects it
  int (*run)();
};

const Scenario scenarios[] = {
    {"with_waiting_requests", withWaitingRequests},
    {"with_a_factory_service_registered", withAFactoryServiceRegistered},
    {"inside_a_continuation_direct", [] { return insideAContinuation(true); }},
    {"inside_a_continuation_service", [] { return insideAContinuation(false); }},
};

}  // namespace

int main(int argc, char** argv) {
  const char* const wanted = argc > 1 ? argv[1] : "";
  for (const Scenario& scenario : scenarios) {
    if (std::strcmp(scenario.name, wanted) == 0) {
      try {
        return scenario.run();
      } catch (const std::exception& error) {
        sayAtExit(std::string("unexpected error: ") + error.what());
        return 1;
      }
    }
  }
  sayAtExit(std::string("no scenario named '") + wanted + "'");
  return 1;
}
