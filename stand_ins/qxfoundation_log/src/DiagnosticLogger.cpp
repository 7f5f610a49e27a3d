#include <foundation/log/DiagnosticLogger.hpp>

#include <mutex>

namespace foundation::log {
namespace {

struct Journal {
  std::mutex mutex;  // guards entries; a leaf lock
  std::vector<std::string> entries;
};

// Destroyed when this library is unloaded. Every module that holds a logger links
// this library, so it is unloaded (and its statics are destroyed) after them.
Journal& journal() {
  static Journal instance;
  return instance;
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
