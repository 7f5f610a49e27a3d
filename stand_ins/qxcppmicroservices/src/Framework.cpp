#include <foundation/cppmicroservices/Framework.hpp>

#include <mutex>
#include <utility>

namespace foundation::cppmicroservices {
namespace {

struct Installed {
  std::mutex mutex;  // guards framework; a leaf lock: nothing is called while it is held
  std::shared_ptr<::cppmicroservices::Framework> framework;
};

// Never destroyed: modules may ask for the framework from their own teardown,
// after this library's static objects would otherwise be gone.
Installed& installed() {
  static Installed* const instance = new Installed;
  return *instance;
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
