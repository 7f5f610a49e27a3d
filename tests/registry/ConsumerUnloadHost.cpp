// consumer_unload_host: a bare host (it links nothing of the library, the
// framework or the future) that loads a consumer module using then(), a Promise
// and makeReadyFuture, runs it, closes it and prints whether /proc/self/maps
// still shows it: "<name>: unmapped" or "<name>: still mapped", for the module
// built by the recipe, for the one built without it, and for one built
// without it but with g++'s -fno-gnu-unique. In such a host the
// module is the first to define the standard library's GNU-unique statics that
// g++ makes for std::make_shared and std::allocate_shared, and the dynamic
// linker then never unmaps the module that defined one; the recipe's version
// script makes them local.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool mapped(const char* path) {
  const char* name = std::strrchr(path, '/');
  const std::string file = name != nullptr ? name : path;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0) {
      return true;
    }
  }
  return false;
}

// 0 when the module loaded, ran its uses and was closed.
int useAndClose(const char* label, const char* path) {
  void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::printf("%s: not loaded: %s\n", label, ::dlerror());  // NOLINT(concurrency-mt-unsafe): one thread
    return 1;
  }
  auto run = reinterpret_cast<int (*)()>(::dlsym(module, "consumer_module_run"));
  if (run == nullptr || run() != 0) {
    std::printf("%s: its uses failed\n", label);
    return 1;
  }
  if (::dlclose(module) != 0) {
    std::printf("%s: not closed: %s\n", label, ::dlerror());  // NOLINT(concurrency-mt-unsafe): one thread
    return 1;
  }
  std::printf("%s: %s\n", label, mapped(path) ? "still mapped" : "unmapped");
  return 0;
}

}  // namespace

int main() {
  const int failed = useAndClose("built by the recipe", CONNECTOR_RECIPE_MODULE_PATH) +
                     useAndClose("built without it", CONNECTOR_PLAIN_MODULE_PATH) +
                     useAndClose("built with -fno-gnu-unique (g++)", CONNECTOR_FLAG_MODULE_PATH);
  return failed == 0 ? 0 : 1;
}
