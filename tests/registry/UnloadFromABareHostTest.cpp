// The library unloaded by a host that has not loaded any framework itself: this
// executable links neither CppMicroServices (real or stand-in) nor
// libqxcppmicroservices nor libqxfoundation_log, only the exported future's
// header. The framework's libraries reach the process as the library's own
// dependencies when the host dlopens it, so what the library exports decides
// what they bind to: a symbol of the library that one of them binds to, or a
// GNU-unique symbol the library defines, keeps the library mapped after dlclose,
// and its waiting requests would then fail only at exit.
//
// Each case must be the first load of the library in its process (ctest runs
// every test in a process of its own): the framework's libraries may stay mapped
// after the library goes, and the case checks that the host had not loaded them.
#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

#include "Outcome.hpp"

namespace connector::testing {
namespace {

using RegistryFuture = foundation::spf::Future<std::shared_ptr<request_response::RequestResponseRegistry>>;
using GetRegistry = RegistryFuture (*)();
using FrameworkSwitch = bool (*)();

// connector::request_response::getRequestResponseRegistry(), Itanium-mangled.
constexpr const char* kGetRegistrySymbol = "_ZN9connector16request_response26getRequestResponseRegistryEv";

// dlerror() reports this thread's last error; the test loads and unloads from
// one thread only.
std::string loaderError() {
  const char* error = ::dlerror();  // NOLINT(concurrency-mt-unsafe): one loading thread
  return error ? error : "";
}

// Whether the loader knows the file (it compares the file itself, not the name).
bool loaded(const char* path) {
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) {
    ::dlclose(handle);  // drops the reference RTLD_NOLOAD took
  }
  return handle != nullptr;
}

// Whether any mapping of this process comes from the file: what the kernel, not
// the loader, says.
bool mapped(const char* path) {
  char* real = ::realpath(path, nullptr);
  if (real == nullptr) {
    throw std::runtime_error(std::string("no such file: ") + path);
  }
  const std::string file(real);
  ::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's result
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0) {
      return true;
    }
  }
  return false;
}

struct Case {
  const char* name;
  // true: a module opened after the library starts a framework, and the requests
  // wait watched by it. false: there is no framework; the first request that has
  // to wait throws, later ones wait unwatched.
  bool framework;
};

void PrintTo(const Case& shown, std::ostream* out) { *out << shown.name; }

class UnloadFromABareHost : public ::testing::TestWithParam<Case> {};

TEST_P(UnloadFromABareHost, WaitingRequestsFailAtDlcloseAndTheLibraryIsUnmapped) {
  for (const char* path : {CONNECTOR_LIBRARY_PATH, CONNECTOR_FRAMEWORK_PATH, CONNECTOR_QXCPPMICROSERVICES_PATH}) {
    ASSERT_FALSE(loaded(path)) << path << " is loaded before the library: this host must not load it";
  }

  void* library = ::dlopen(CONNECTOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << loaderError();
  ASSERT_TRUE(loaded(CONNECTOR_FRAMEWORK_PATH)) << "the framework did not come with the library";
  auto getRegistry = reinterpret_cast<GetRegistry>(::dlsym(library, kGetRegistrySymbol));
  ASSERT_NE(getRegistry, nullptr) << loaderError();

  void* starter = nullptr;
  FrameworkSwitch stopFramework = nullptr;
  if (GetParam().framework) {
    starter = ::dlopen(CONNECTOR_FRAMEWORK_STARTER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(starter, nullptr) << loaderError();
    auto startFramework = reinterpret_cast<FrameworkSwitch>(::dlsym(starter, "connectorTestStartFramework"));
    stopFramework = reinterpret_cast<FrameworkSwitch>(::dlsym(starter, "connectorTestStopFramework"));
    ASSERT_NE(startFramework, nullptr) << loaderError();
    ASSERT_NE(stopFramework, nullptr) << loaderError();
    ASSERT_TRUE(startFramework());
  } else {
    try {
      getRegistry();
      ADD_FAILURE() << "the first request that has to wait, with no framework, did not throw";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Invalid CppMicroServices framework");
    }
  }

  // Shared with the continuations: a library that stays mapped runs them at exit.
  auto outcomes = std::make_shared<Strings>();
  for (int i = 0; i < 3; ++i) {
    getRegistry().then([outcomes](RegistryFuture& resolved) { outcomes->push_back(servedOrError(resolved)); });
  }
  ASSERT_TRUE(outcomes->empty()) << "requests must wait: no factory exists";

  ASSERT_EQ(::dlclose(library), 0) << loaderError();
  EXPECT_EQ(*outcomes, Strings(3, kBroken)) << "the waiting requests did not fail at dlclose";
  EXPECT_FALSE(loaded(CONNECTOR_LIBRARY_PATH)) << "the loader still holds the library after dlclose";
  EXPECT_FALSE(mapped(CONNECTOR_LIBRARY_PATH)) << "the library is still mapped after dlclose";

  if (starter != nullptr) {
    EXPECT_TRUE(stopFramework());
    EXPECT_EQ(::dlclose(starter), 0) << loaderError();
  }
}

INSTANTIATE_TEST_SUITE_P(Frameworks, UnloadFromABareHost,
                         ::testing::Values(Case{"NoFramework", false}, Case{"FrameworkStartedAfterTheLoad", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace connector::testing
