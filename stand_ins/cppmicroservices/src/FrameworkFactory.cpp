// FrameworkFactory: each framework it makes starts in INSTALLED with its own
// core, its configuration as the framework properties.

#include "Internal.h"

#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkFactory.h>

#include <memory>
#include <string>

namespace cppmicroservices {

using detail::CoreAccess;

Framework FrameworkFactory::NewFramework(FrameworkConfiguration const& configuration, std::ostream*) {
  return Framework(CoreAccess::MakeBundle(std::make_shared<detail::FrameworkCore>(configuration)));
}

Framework FrameworkFactory::NewFramework() { return NewFramework(FrameworkConfiguration()); }

}  // namespace cppmicroservices
