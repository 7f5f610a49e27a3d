// A process that ends while requests wait. Run by RunAndExpect.cmake, which
// checks the exit code and the lines below.
//
// A factory service is registered and then the current factory is cleared, so at
// exit the library's teardown finds that service still registered: stopping the
// watcher lists it by the factory interface id (which must still be alive) and
// reports it removed, and that report fails the two waiting requests. Their
// continuations run on the exiting thread, while the library's logger still
// exists. They write with write(2): the process's C++ objects may already be gone.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/cppmicroservices/Framework.hpp>
#include <foundation/log/DiagnosticLogger.hpp>

#include "Outcome.hpp"

namespace {

using connector::request_response::RequestResponseRegistry;
using connector::request_response::detail::RequestResponseRegistryFactory;
using RegistryFuture = foundation::spf::Future<std::shared_ptr<RequestResponseRegistry>>;

struct NoRegistry final : RequestResponseRegistryFactory {
  std::shared_ptr<RequestResponseRegistry> createRegistry() override { return nullptr; }
};

void say(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

bool loggerAlive() {
  const auto journal = foundation::log::loggerJournal();
  return !journal.empty() && journal.back() == "constructed connector::request_response";
}

int run() {
  auto framework = std::make_shared<cppmicroservices::Framework>(cppmicroservices::FrameworkFactory().NewFramework());
  framework->Start();
  foundation::cppmicroservices::setFramework(framework);
  auto context = framework->GetBundleContext();
  context.RegisterService<RequestResponseRegistryFactory>(std::make_shared<NoRegistry>());

  if (connector::request_response::getRequestResponseRegistry().get() != nullptr) {
    say("the registered factory did not serve the first request");
    return 1;
  }
  connector::request_response::detail::setRequestResponseRegistryFactory(nullptr);

  for (int i = 1; i <= 2; ++i) {
    connector::request_response::getRequestResponseRegistry().then([i](RegistryFuture& resolved) {
      const std::string outcome = connector::testing::servedOrError(resolved);
      say("request " + std::to_string(i) + " at exit: " + outcome +
          (loggerAlive() ? " (logger alive)" : " (logger gone)"));
    });
  }
  say("main returns with 2 requests waiting");
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& error) {
    say(std::string("unexpected error: ") + error.what());
    return 1;
  }
}
