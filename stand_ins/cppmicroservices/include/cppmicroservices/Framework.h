#ifndef CPPMICROSERVICES_FRAMEWORK_H
#define CPPMICROSERVICES_FRAMEWORK_H

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/FrameworkExport.h>

#include <chrono>

namespace cppmicroservices {

class FrameworkEvent;

class US_Framework_EXPORT Framework : public Bundle {
 public:
  // Throws std::invalid_argument("invalid bundle") for an invalid bundle and
  // std::logic_error("Not a framework bundle") for any other bundle.
  explicit Framework(Bundle b);

  Framework(Framework const& fw);
  Framework(Framework&& fw) noexcept;
  Framework& operator=(Framework const& fw);
  Framework& operator=(Framework&& fw) noexcept;

  // INSTALLED/RESOLVED -> STARTING with a new, valid system bundle context.
  void Init();

  // 0ms waits forever. FRAMEWORK_STOPPED once stopped, FRAMEWORK_WAIT_TIMEDOUT on
  // timeout, FRAMEWORK_ERROR at once if the framework was never initialised.
  FrameworkEvent WaitForStop(std::chrono::milliseconds const& timeout);
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_FRAMEWORK_H
