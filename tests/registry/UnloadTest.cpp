// The library loaded with dlopen and unloaded with dlclose while requests wait.
// This test does not link the library: it reaches getRequestResponseRegistry
// through dlsym, as a host that loads modules at run time does.
#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/log/DiagnosticLogger.hpp>

#include "Outcome.hpp"
#include "RunningFramework.hpp"

namespace connector::testing {
namespace {

using RegistryFuture = foundation::spf::Future<std::shared_ptr<request_response::RequestResponseRegistry>>;
using GetRegistry = RegistryFuture (*)();

// connector::request_response::getRequestResponseRegistry(), Itanium-mangled.
constexpr const char* kGetRegistrySymbol = "_ZN9connector16request_response26getRequestResponseRegistryEv";

// dlerror() reports this thread's last error; the test loads and unloads from
// one thread only.
std::string loaderError() {
  const char* error = ::dlerror();  // NOLINT(concurrency-mt-unsafe): one loading thread
  return error ? error : "";
}

std::string lastLoggerEntry() {
  const auto journal = foundation::log::loggerJournal();
  return journal.empty() ? std::string() : journal.back();
}

TEST(Unload, WaitingRequestsFailAndTheLibraryIsUnmapped) {
  RunningFramework framework;
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("load cycle " + std::to_string(cycle));
    void* library = ::dlopen(CONNECTOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << loaderError();
    EXPECT_EQ(lastLoggerEntry(), "constructed connector::request_response");
    auto getRegistry = reinterpret_cast<GetRegistry>(::dlsym(library, kGetRegistrySymbol));
    ASSERT_NE(getRegistry, nullptr) << loaderError();

    Strings outcomes;
    for (int i = 0; i < 3; ++i) {
      getRegistry().then([&outcomes](RegistryFuture& resolved) {
        const std::string outcome = servedOrError(resolved);
        outcomes.push_back(outcome + (lastLoggerEntry() == "constructed connector::request_response"
                                          ? ", logger alive"
                                          : ", logger gone"));
      });
    }
    ASSERT_TRUE(outcomes.empty()) << "requests must wait: no factory exists";

    ASSERT_EQ(::dlclose(library), 0) << loaderError();
    EXPECT_EQ(outcomes, Strings(3, std::string(kBroken) + ", logger alive"));
    EXPECT_EQ(lastLoggerEntry(), "destroyed connector::request_response");
    EXPECT_EQ(::dlopen(CONNECTOR_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the library is still mapped after dlclose";
  }
}

// A consumer that asks again whenever its request fails (the natural way to wait
// for the next provider). At unload, its re-asks made during the teardown are
// answered as if no factory existed: they wait, their continuations do not run,
// and their states go with the futures (LeakSanitizer checks that nothing stays).
class AskingAgain {
 public:
  explicit AskingAgain(GetRegistry getRegistry) : getRegistry(getRegistry) {}
  void ask() {
    ++asks;
    if (asks > kGiveUp) {
      return;  // the library recursed; stop before the stack runs out
    }
    getRegistry().then([this](RegistryFuture& resolved) {
      outcomes.push_back(servedOrError(resolved));
      ask();
    });
  }
  static constexpr int kGiveUp = 100;
  GetRegistry getRegistry;
  int asks = 0;
  Strings outcomes;
};

TEST(Unload, RequestsMadeDuringTheTeardownWait) {
  RunningFramework framework;
  void* library = ::dlopen(CONNECTOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << loaderError();
  auto getRegistry = reinterpret_cast<GetRegistry>(::dlsym(library, kGetRegistrySymbol));
  ASSERT_NE(getRegistry, nullptr) << loaderError();
  AskingAgain consumer(getRegistry);
  for (int i = 0; i < 3; ++i) {
    consumer.ask();
  }
  ASSERT_TRUE(consumer.outcomes.empty()) << "requests must wait: no factory exists";
  ASSERT_EQ(::dlclose(library), 0) << loaderError();
  EXPECT_LE(consumer.asks, AskingAgain::kGiveUp) << "every failure was answered with another failure";
  EXPECT_EQ(consumer.outcomes, Strings(3, kBroken));
  EXPECT_EQ(consumer.asks, 6) << "each request failed once and was asked again once";
}

}  // namespace
}  // namespace connector::testing
