// A consumer module that asks for a registry and uses then(), a Promise and
// makeReadyFuture, built by the recipe for consumer modules (a version script
// keeping its entry points alone global), is unmapped once the host closes it,
// in a host that runs the library and a framework. (ConsumerUnloadHost.cpp
// shows, in a bare host, what the recipe is for.)
#include <dlfcn.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

#include "NumberedRegistry.hpp"
#include "RunningFramework.hpp"

namespace connector::testing {
namespace {

namespace rr = request_response;

class Factory final : public rr::detail::RequestResponseRegistryFactory {
 public:
  std::shared_ptr<rr::RequestResponseRegistry> createRegistry() override {
    return std::make_shared<NumberedRegistry>(1);
  }
};

// dlerror() reports this thread's last error; the test loads from one thread.
std::string loaderError() {
  const char* error = ::dlerror();  // NOLINT(concurrency-mt-unsafe): one loading thread
  return error ? error : "";
}

// Whether /proc/self/maps shows a mapping of the file named `name`.
bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
        line[line.size() - name.size() - 1] == '/') {
      return true;
    }
  }
  return false;
}

std::string fileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Loads `path`, runs the module's uses, closes it; returns whether it is still
// mapped.
bool stillMappedAfterUse(const std::string& path) {
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(module, nullptr) << loaderError();
  if (module == nullptr) {
    return true;
  }
  EXPECT_TRUE(mapped(fileName(path))) << "the module's mapping is not where /proc/self/maps shows one";
  auto run = reinterpret_cast<int (*)()>(::dlsym(module, "consumer_module_run"));
  EXPECT_NE(run, nullptr) << loaderError();
  if (run != nullptr) {
    EXPECT_EQ(run(), 0) << "a use of the future in the module failed";
  }
  EXPECT_EQ(::dlclose(module), 0) << loaderError();
  return mapped(fileName(path));
}

TEST(ConsumerUnload, ModuleBuiltByTheRecipeIsUnmapped) {
  RunningFramework framework;
  rr::detail::setRequestResponseRegistryFactory(std::make_shared<Factory>());
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("load cycle " + std::to_string(cycle));
    EXPECT_FALSE(stillMappedAfterUse(CONNECTOR_RECIPE_MODULE_PATH)) << "the module is still mapped after dlclose";
  }
  rr::detail::setRequestResponseRegistryFactory(nullptr);
}

}  // namespace
}  // namespace connector::testing
