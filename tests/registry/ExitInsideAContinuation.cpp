// A process that a continuation ends with exit() while other requests of the same
// resolution wait behind it. Run by RunAndExpect.cmake, which checks that the
// output is exactly the expected lines; the argument says who serves the three
// waiting requests: "direct" (setRequestResponseRegistryFactory, the tracker held
// by nobody but its handle) or "service" (a factory service's registration, whose
// delivery holds the tracker).
//
// The first request's continuation calls exit(0) on the serving thread: the
// library's teardown runs on top of that resolution, which never resumes. The
// other two requests were detached by it but not reached; the teardown must fail
// them (oldest first, while the logger lives) rather than leave them neither
// served nor failed, and with them a request queued after the resolution began.
#include <cstdlib>
#include <memory>
#include <string>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/cppmicroservices/Framework.hpp>

#include "WaitingAtExit.hpp"

namespace {

using connector::request_response::getRequestResponseRegistry;
using connector::request_response::RequestResponseRegistry;
using connector::request_response::detail::RequestResponseRegistryFactory;
using RegistryFuture = foundation::spf::Future<std::shared_ptr<RequestResponseRegistry>>;

struct NoRegistry final : RequestResponseRegistryFactory {
  std::shared_ptr<RequestResponseRegistry> createRegistry() override { return nullptr; }
};

// Asks once more (that request waits: the factory is cleared first), then ends the process.
struct ExitOnceServed {
  void operator()(RegistryFuture& resolved) const {
    connector::testing::sayAtExit("request 1: " + connector::testing::servedOrError(resolved) + ", exiting");
    connector::request_response::detail::setRequestResponseRegistryFactory(nullptr);
    getRequestResponseRegistry().then(connector::testing::ExitReport{4});
    std::exit(0);  // NOLINT(concurrency-mt-unsafe): the point of the test; no other thread runs
  }
};

int run(const std::string& how) {
  // Never destroyed: the framework outlives the library's teardown.
  static const auto* const outliving = new std::shared_ptr<cppmicroservices::Framework>(
      std::make_shared<cppmicroservices::Framework>(cppmicroservices::FrameworkFactory().NewFramework()));
  const std::shared_ptr<cppmicroservices::Framework>& framework = *outliving;
  framework->Start();
  foundation::cppmicroservices::setFramework(framework);

  getRequestResponseRegistry().then(ExitOnceServed{});
  getRequestResponseRegistry().then(connector::testing::ExitReport{2});
  getRequestResponseRegistry().then(connector::testing::ExitReport{3});
  if (how == "direct") {
    connector::request_response::detail::setRequestResponseRegistryFactory(std::make_shared<NoRegistry>());
  } else {
    static auto* const registration = new cppmicroservices::ServiceRegistration<RequestResponseRegistryFactory>(
        framework->GetBundleContext().RegisterService<RequestResponseRegistryFactory>(std::make_shared<NoRegistry>()));
    static_cast<void>(registration);
  }
  connector::testing::sayAtExit("the resolution went on after exit()");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc > 1 ? argv[1] : "");
  } catch (const std::exception& error) {
    connector::testing::sayAtExit(std::string("unexpected error: ") + error.what());
    return 1;
  }
}
