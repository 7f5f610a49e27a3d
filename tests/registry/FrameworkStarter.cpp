// A module that a host which links no framework dlopens to get one: it starts a
// CppMicroServices framework and installs it as the process's framework, and
// later takes it down again. It links the framework and libqxcppmicroservices, so
// a host that opens it after the connector library finds both already mapped,
// brought in by the library's own load. Hidden visibility: it exports the two
// entry points only.
#include <chrono>
#include <memory>
#include <optional>

#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <foundation/cppmicroservices/Framework.hpp>

namespace {

// Touched by the host's one test thread only.
std::optional<cppmicroservices::Framework> started;

}  // namespace

// Starts a framework and installs it. false when it could not, or one is already up.
extern "C" __attribute__((visibility("default"))) bool connectorTestStartFramework() noexcept {
  try {
    if (started) {
      return false;
    }
    started = cppmicroservices::FrameworkFactory().NewFramework();
    started->Start();
    foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(*started));
    return true;
  } catch (...) {
    return false;
  }
}

// Uninstalls the framework and stops it, waiting for the stop to end.
extern "C" __attribute__((visibility("default"))) bool connectorTestStopFramework() noexcept {
  try {
    if (!started) {
      return false;
    }
    foundation::cppmicroservices::setFramework(nullptr);
    started->Stop();
    started->WaitForStop(std::chrono::milliseconds(0));  // 0: no time limit
    started.reset();
    return true;
  } catch (...) {
    return false;
  }
}
