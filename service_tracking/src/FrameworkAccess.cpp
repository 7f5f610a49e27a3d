#include <connector/us_common/FrameworkAccess.hpp>

#include <foundation/cppmicroservices/Framework.hpp>

namespace connector::us_common {

cppmicroservices::BundleContext getFrameworkBundleContext() {
  std::shared_ptr<cppmicroservices::Framework> framework = foundation::cppmicroservices::getFramework();
  if (!framework) {
    throw std::runtime_error("Invalid CppMicroServices framework");
  }
  return framework->GetBundleContext();
}

}  // namespace connector::us_common
