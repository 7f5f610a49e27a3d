#include <foundation/log/DiagnosticLogger.hpp>

#include <mutex>

namespace foundation::log {
namespace {

struct Journal {
  std::mutex mutex;  // guards entries; a leaf lock
  std::vector<std::string> entries;
};

// Never destroyed, so loggers that live in static storage of other modules can
// record their destruction whatever the order of teardown.
Journal& journal() {
  static Journal* const instance = new Journal;
  return *instance;
}

void record(std::string entry) {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  j.entries.push_back(std::move(entry));
}

}  // namespace

basic_diagnostic_logger<char>::basic_diagnostic_logger(const std::string& name) : loggerName(name) {
  record("constructed " + loggerName);
}

basic_diagnostic_logger<char>::~basic_diagnostic_logger() {
  try {
    record("destroyed " + loggerName);
  } catch (...) {
    // A destructor lets nothing escape; a lost journal entry is only a lost entry.
  }
}

std::vector<std::string> loggerJournal() {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  return j.entries;
}

}  // namespace foundation::log
