// FrameworkEvent and its printers.

#include "Internal.h"

#include <cppmicroservices/FrameworkEvent.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace cppmicroservices {

namespace detail {

// Keeps an event's data in one const block behind a shared pointer, and prints events and their
// types. An event made by the default constructor has no block: it converts to false and prints as
// NONE, while the getters go through Checked and throw std::logic_error. Code that may hold such
// an event has to test it before calling a getter.
struct FrameworkEventData {
  FrameworkEvent::Type type;
  Bundle bundle;
  std::string message;
  std::exception_ptr exception;
};

}  // namespace detail

FrameworkEvent::FrameworkEvent() = default;

FrameworkEvent::FrameworkEvent(Type type, Bundle const& bundle, std::string const& message,
                               std::exception_ptr exception)
    : d(std::make_shared<detail::FrameworkEventData const>(
          detail::FrameworkEventData{type, bundle, message, std::move(exception)})) {}

FrameworkEvent::operator bool() const { return static_cast<bool>(d); }

namespace {
// The result refers into the shared block, so it is valid only while a shared pointer holds that
// block; the getters copy out of it.
detail::FrameworkEventData const& Checked(std::shared_ptr<detail::FrameworkEventData const> const& d) {
  if (!d) throw std::logic_error("invalid FrameworkEvent");
  return *d;
}
}  // namespace

Bundle FrameworkEvent::GetBundle() const { return Checked(d).bundle; }

std::string FrameworkEvent::GetMessage() const { return Checked(d).message; }

std::exception_ptr FrameworkEvent::GetThrowable() const { return Checked(d).exception; }

FrameworkEvent::Type FrameworkEvent::GetType() const { return Checked(d).type; }

std::ostream& operator<<(std::ostream& os, FrameworkEvent::Type eventType) {
  switch (eventType) {
    case FrameworkEvent::FRAMEWORK_STARTED:
      return os << "STARTED";
    case FrameworkEvent::FRAMEWORK_ERROR:
      return os << "ERROR";
    case FrameworkEvent::FRAMEWORK_WARNING:
      return os << "WARNING";
    case FrameworkEvent::FRAMEWORK_INFO:
      return os << "INFO";
    case FrameworkEvent::FRAMEWORK_STOPPED:
      return os << "STOPPED";
    case FrameworkEvent::FRAMEWORK_STOPPED_UPDATE:
      return os << "STOPPED_UPDATE";
    case FrameworkEvent::FRAMEWORK_WAIT_TIMEDOUT:
      return os << "WAIT_TIMEDOUT";
  }
  // Reached only by a value that matches no case, since each case returns.
  return os << "unknown framework event type (" << static_cast<uint32_t>(eventType) << ")";
}

std::ostream& operator<<(std::ostream& os, FrameworkEvent const& evt) {
  // This test has to come first, because GetType and GetMessage throw on an event without data.
  if (!evt) return os << "NONE";
  return os << evt.GetType() << " " << evt.GetMessage();
}

}  // namespace cppmicroservices
