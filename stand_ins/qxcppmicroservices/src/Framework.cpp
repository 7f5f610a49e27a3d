#include <foundation/cppmicroservices/Framework.hpp>

#include <mutex>
#include <utility>

namespace foundation::cppmicroservices {
namespace {

struct Installed {
  std::mutex mutex;  // guards framework; a leaf lock: nothing is called while it is held
  std::shared_ptr<::cppmicroservices::Framework> framework;
};

// Destroyed when this library is unloaded; every module that asks for the
// framework links this library and is therefore torn down before it.
Installed& installed() {
  static Installed instance;
  return instance;
}

}  // namespace

std::shared_ptr<::cppmicroservices::Framework> getFramework() {
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.framework;
}

void setFramework(std::shared_ptr<::cppmicroservices::Framework> framework) {
  Installed& state = installed();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    std::swap(state.framework, framework);
  }
  // `framework` now holds the previous one; it is released here, unlocked.
}

}  // namespace foundation::cppmicroservices
