// A request made after the library's teardown is over, by an exit handler
// registered before the library was loaded (so it runs after the library's
// objects are destroyed; exit does not unmap the library). Nothing can serve it:
// it must fail at once, so that a get() on it cannot hang the process's exit.
// Run by RunAndExpect.cmake, which compares the output with the expected lines.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <connector/request_response/RequestResponseRegistry.hpp>

#include "Outcome.hpp"

namespace {

using RegistryFuture = foundation::spf::Future<std::shared_ptr<connector::request_response::RequestResponseRegistry>>;
using GetRegistry = RegistryFuture (*)();
constexpr const char* kGetRegistrySymbol = "_ZN9connector16request_response26getRequestResponseRegistryEv";

GetRegistry getRegistry = nullptr;

// Written at once, unbuffered: the standard streams may be gone by then.
void say(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

void afterTheLibrarysTeardown() {
  RegistryFuture late = getRegistry();
  say(std::string("request after the teardown: ") +
      (late.isReady() ? connector::testing::servedOrError(late) : "pending"));
}

}  // namespace

int main() {
  std::atexit(afterTheLibrarysTeardown);
  void* library = ::dlopen(CONNECTOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    say(std::string("cannot load the library: ") + ::dlerror());  // NOLINT(concurrency-mt-unsafe): one thread
    return 1;
  }
  getRegistry = reinterpret_cast<GetRegistry>(::dlsym(library, kGetRegistrySymbol));
  if (getRegistry == nullptr) {
    say("the library exports no getRequestResponseRegistry");
    return 1;
  }
  say("main returns");
  return 0;
}
