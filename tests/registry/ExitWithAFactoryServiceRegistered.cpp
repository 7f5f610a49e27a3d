// A process that ends while a factory service is still registered in a framework
// that outlives the library. Run by RunAndExpect.cmake, which checks the exit
// code and that the output is exactly the expected lines.
//
// At exit the library's teardown first stops the watcher, whose scan lists the
// registered factory service by the factory interface id (which must still be
// alive) and reports it removed. That report fails the two waiting requests
// while the tracker still exists; each one's continuation asks again, and those
// requests wait in the tracker until its destruction fails them. Had the scan
// found nothing, the tracker's destruction would fail the first two requests and
// the re-requests, made once the tracker is gone, would wait for good, unreported.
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
using RegistryFuture = foundation::spf::Future<std::shared_ptr<RequestResponseRegistry>>;

struct NoRegistry final : RequestResponseRegistryFactory {
  std::shared_ptr<RequestResponseRegistry> createRegistry() override { return nullptr; }
};

// Reports how a request ended; the first round asks once more.
struct Report {
  int number;
  bool first;
  void operator()(RegistryFuture& resolved) const {
    connector::testing::sayAtExit(std::string(first ? "request " : "re-request ") + std::to_string(number) +
                                  " at exit: " + connector::testing::servedOrError(resolved));
    if (first) {
      connector::request_response::getRequestResponseRegistry().then(Report{number, false});
      return;
    }
    // The tracker is gone by now, its teardown still running: a request waits for
    // good and its continuation never runs (so a consumer that asks again
    // whenever a request fails stops).
    auto late = connector::request_response::getRequestResponseRegistry();
    connector::testing::sayAtExit("late request " + std::to_string(number) + " at exit: " +
                                  (late.isReady() ? connector::testing::servedOrError(late) : "pending"));
  }
};

int run() {
  // Never destroyed, so the framework runs until the process is gone: its last
  // handle is not one of the statics destroyed before the library's.
  static const auto* const outliving = new std::shared_ptr<cppmicroservices::Framework>(
      std::make_shared<cppmicroservices::Framework>(cppmicroservices::FrameworkFactory().NewFramework()));
  const std::shared_ptr<cppmicroservices::Framework>& framework = *outliving;
  framework->Start();
  foundation::cppmicroservices::setFramework(framework);
  framework->GetBundleContext().RegisterService<RequestResponseRegistryFactory>(std::make_shared<NoRegistry>());

  if (connector::request_response::getRequestResponseRegistry().get() != nullptr) {
    connector::testing::sayAtExit("the registered factory did not serve the first request");
    return 1;
  }
  connector::request_response::detail::setRequestResponseRegistryFactory(nullptr);
  for (int number = 1; number <= 2; ++number) {
    connector::request_response::getRequestResponseRegistry().then(Report{number, true});
  }
  connector::testing::sayAtExit("main returns with 2 requests waiting");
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
