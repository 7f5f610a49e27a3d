#ifndef CPPMICROSERVICES_FRAMEWORKFACTORY_H
#define CPPMICROSERVICES_FRAMEWORKFACTORY_H

#include <cppmicroservices/Any.h>
#include <cppmicroservices/FrameworkExport.h>
#include <cppmicroservices/GlobalConfig.h>

#include <ostream>
#include <string>
#include <unordered_map>

namespace cppmicroservices {

class Framework;

using FrameworkConfiguration = std::unordered_map<std::string, Any>;

class US_Framework_EXPORT FrameworkFactory {
 public:
  // The configuration becomes the framework properties (BundleContext::GetProperty).
  // The logger is accepted and ignored.
  Framework NewFramework(FrameworkConfiguration const& configuration, std::ostream* logger = nullptr);
  Framework NewFramework();
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_FRAMEWORKFACTORY_H
