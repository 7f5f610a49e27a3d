/*
 * Fetches the shared framework and returns it together with its bundle context, or throws
 * std::runtime_error when there is none.
 */
#include <connector/us_common/FrameworkAccess.hpp>

#include <utility>

#include <foundation/cppmicroservices/Framework.hpp>

namespace connector::us_common {

FrameworkContext getFrameworkBundleContext() {
  std::shared_ptr<cppmicroservices::Framework> framework = foundation::cppmicroservices::getFramework();
  if (!framework) {
    throw std::runtime_error("Invalid CppMicroServices framework");
  }
  // Must come before the return, which moves `framework` away and leaves it null.
  cppmicroservices::BundleContext context = framework->GetBundleContext();
  return FrameworkContext{std::move(framework), std::move(context)};
}

}  // namespace connector::us_common
