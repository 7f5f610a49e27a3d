// A named diagnostic logger.
//
// Only what its users need is here: a logger is constructed from its name and
// destroyed. The life of every logger is recorded in a process-wide journal, which
// lets a test see when a module created and destroyed its logger.
#pragma once

#include <string>
#include <vector>

#if defined(_WIN32)
#define QX_FOUNDATION_LOG_EXPORT
#else
#define QX_FOUNDATION_LOG_EXPORT __attribute__((visibility("default")))
#endif

namespace foundation::log {

template <class CharT>
class basic_diagnostic_logger;

template <>
class QX_FOUNDATION_LOG_EXPORT basic_diagnostic_logger<char> {
 public:
  explicit basic_diagnostic_logger(const std::string& name);
  ~basic_diagnostic_logger();

  basic_diagnostic_logger(const basic_diagnostic_logger&) = delete;
  basic_diagnostic_logger& operator=(const basic_diagnostic_logger&) = delete;

  const std::string& name() const noexcept { return loggerName; }

 private:
  std::string loggerName;
};

using diagnostic_logger = basic_diagnostic_logger<char>;

// One entry of the journal: "constructed <name>" or "destroyed <name>", in the
// order in which they happened. Thread-safe.
QX_FOUNDATION_LOG_EXPORT std::vector<std::string> loggerJournal();

}  // namespace foundation::log
