/*
 * Carries a report about the framework: its type, the bundle concerned, a message and possibly an
 * exception. Framework listeners receive it as their argument, and Framework::WaitForStop returns
 * one to tell how the wait ended.
 */
#ifndef CPPMICROSERVICES_FRAMEWORKEVENT_H
#define CPPMICROSERVICES_FRAMEWORKEVENT_H

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/FrameworkExport.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <string>

namespace cppmicroservices {

namespace detail {
struct FrameworkEventData;
}

class US_Framework_EXPORT FrameworkEvent {
 public:
  // Each value is a distinct single bit.
  enum Type : uint32_t {
    FRAMEWORK_STARTED = 0x00000001,
    FRAMEWORK_ERROR = 0x00000002,
    FRAMEWORK_WARNING = 0x00000010,
    FRAMEWORK_INFO = 0x00000020,
    FRAMEWORK_STOPPED = 0x00000040,
    FRAMEWORK_STOPPED_UPDATE = 0x00000080,
    FRAMEWORK_WAIT_TIMEDOUT = 0x00000200
  };

  FrameworkEvent();  // invalid event

  explicit operator bool() const;

  // `exception` stays null for an event that has no exception to pass on.
  FrameworkEvent(Type type, Bundle const& bundle, std::string const& message, std::exception_ptr exception = nullptr);

  // These throw std::logic_error on an invalid event.
  Bundle GetBundle() const;
  std::string GetMessage() const;
  std::exception_ptr GetThrowable() const;
  Type GetType() const;

 private:
  // Const and shared, so copies of an event are cheap and none can alter what another reports.
  std::shared_ptr<detail::FrameworkEventData const> d;
};

US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, FrameworkEvent::Type eventType);
US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, FrameworkEvent const& evt);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_FRAMEWORKEVENT_H
