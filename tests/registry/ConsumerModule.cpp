// A consumer module as a host loads and unloads it: it asks for a registry and
// continues the future with then() (built with CONNECTOR_MODULE_ASKS only),
// makes a Promise and continues its future, and makes a ready future with
// makeReadyFuture. Built by the recipe for consumer modules (a version script
// that keeps its entry point alone global: consumer_module.map) and, without
// asking, also without the recipe (CMakeLists.txt).
#include <memory>
#include <string>

#include <foundation/spf/Future.hpp>
#if CONNECTOR_MODULE_ASKS
#include <connector/request_response/RequestResponseRegistry.hpp>

namespace rr = connector::request_response;
using RegistryFuture = foundation::spf::Future<std::shared_ptr<rr::RequestResponseRegistry>>;
#endif

// Runs the three uses; returns 0 when each gave what it should, else which one
// failed (1, 2 or 3). Called while a factory is installed: the request is
// served inside then(), so that no continuation of this module stays in the
// library's state once the call returns.
extern "C" __attribute__((visibility("default"))) int consumer_module_run() noexcept {
  try {
#if CONNECTOR_MODULE_ASKS
    bool served = false;
    rr::getRequestResponseRegistry().then([&served](RegistryFuture& arrived) { served = arrived.get() != nullptr; });
    if (!served) {
      return 1;
    }
#endif
    foundation::spf::Promise<std::shared_ptr<int>> promise;
    foundation::spf::Future<int> next = promise.getFuture().then(
        [](foundation::spf::Future<std::shared_ptr<int>>& resolved) { return *resolved.get(); });
    promise.setValue(std::make_shared<int>(4));
    if (next.get() != 4) {
      return 2;
    }
    return *foundation::spf::makeReadyFuture(std::make_shared<int>(5)).get() == 5 ? 0 : 3;
  } catch (...) {
    return 4;
  }
}
