// Compiles with nothing on the include path but the exported future's own
// directory: a consumer module needs nothing else of ours to wait or continue.
#include <foundation/spf/Future.hpp>

#include <memory>

namespace {
[[maybe_unused]] void useEveryConsumerOperation() {
  foundation::spf::Promise<std::shared_ptr<int>> promise;
  auto future = promise.getFuture();
  future.then([](foundation::spf::Future<std::shared_ptr<int>>& resolved) { return resolved.get(); });
}
}  // namespace
