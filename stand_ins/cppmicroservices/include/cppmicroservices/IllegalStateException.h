#ifndef CPPMICROSERVICES_ILLEGALSTATEEXCEPTION_H
#define CPPMICROSERVICES_ILLEGALSTATEEXCEPTION_H

#include <cppmicroservices/FrameworkExport.h>

#include <stdexcept>
#include <string>

namespace cppmicroservices {

// Thrown by BundleContext methods once the context is no longer valid.
class US_Framework_EXPORT IllegalStateException final : public std::runtime_error {
 public:
  explicit IllegalStateException(std::string what);
  IllegalStateException(IllegalStateException const&) = default;
  IllegalStateException& operator=(IllegalStateException const&) = default;
  ~IllegalStateException() override;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_ILLEGALSTATEEXCEPTION_H
