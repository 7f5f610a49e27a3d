/*
 * Gives every provider a factory and registry that answer with its name, and keeps one
 * mutex-guarded record of what became of each construction. A NamedFactory's constructor passes
 * through failIfArmed and then noteConstructed, so an attempt leaves either the name or a failed
 * entry in the history. Tests arm failures or stalls before the construction they target, then
 * read the counts or sleep on the condition variable that history and stall waits share.
 */
#include "DeployedProvider.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace deployed {
namespace {

namespace rr = connector::request_response;

class NamedRegistry final : public rr::RequestResponseRegistry {
 public:
  explicit NamedRegistry(std::string provider) : provider(std::move(provider)) {}
  std::unique_ptr<rr::Registration> registerProvider(std::shared_ptr<rr::ServiceProviderBase>) override {
    throw std::logic_error("a named registry takes no providers");
  }
  std::string request(const std::string&, const std::string&) override { return provider; }
  bool hasProvider(const std::string&) const override { return false; }
  std::vector<std::string> requestTypes() const override { return {}; }

 private:
  const std::string provider;
};

struct Record {
  std::mutex mutex;  // guards the fields below; a leaf lock, nothing is called under it
  std::map<std::string, int> constructed;
  std::map<std::string, int> destroyed;
  std::map<std::string, int> armed;
  // Per provider: 1 armed, 2 stalled inside a construction, 3 released.
  std::map<std::string, int> stalls;
  std::vector<std::string> events;
  std::condition_variable recorded;  // notified at every new entry of events
};

// Never destroyed: bundles may still construct or destroy factories while the
// process exits (a framework stopped from the teardown of statics).
Record& record() {
  static Record* const instance = new Record;
  return *instance;
}

}  // namespace

std::shared_ptr<rr::RequestResponseRegistry> makeNamedRegistry(const std::string& provider) {
  return std::make_shared<NamedRegistry>(provider);
}

NamedFactory::NamedFactory(std::string name) : provider(std::move(name)) {
  // Must come first: when it throws, the construction is not counted, and the destructor never
  // runs for the unfinished object. With one failure armed, two attempts leave "x failed", "x" and
  // a construction count of 1.
  failIfArmed(provider);
  noteConstructed(provider);
}

NamedFactory::~NamedFactory() {
  Record& shared = record();
  std::lock_guard<std::mutex> lock(shared.mutex);
  ++shared.destroyed[provider];
}

std::shared_ptr<rr::RequestResponseRegistry> NamedFactory::createRegistry() { return makeNamedRegistry(provider); }

// Defined out of line so that the vtable is emitted in this library rather than in each bundle.
Dependency::~Dependency() = default;

void noteConstructed(const std::string& provider) {
  Record& shared = record();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    ++shared.constructed[provider];
    shared.events.push_back(provider);
  }
  shared.recorded.notify_all();
}

int constructions(const std::string& provider) {
  Record& shared = record();
  std::lock_guard<std::mutex> lock(shared.mutex);
  auto entry = shared.constructed.find(provider);
  return entry == shared.constructed.end() ? 0 : entry->second;
}

int destructions(const std::string& provider) {
  Record& shared = record();
  std::lock_guard<std::mutex> lock(shared.mutex);
  auto entry = shared.destroyed.find(provider);
  return entry == shared.destroyed.end() ? 0 : entry->second;
}

std::vector<std::string> history() {
  Record& shared = record();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.events;
}

bool waitForHistory(std::size_t count) {
  Record& shared = record();
  std::unique_lock<std::mutex> lock(shared.mutex);
  // Counts entries since the last reset, not new ones, so it returns at once when enough are
  // already there.
  return shared.recorded.wait_for(lock, std::chrono::seconds(30), [&] { return shared.events.size() >= count; });
}

void resetRecord() {
  Record& shared = record();
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.constructed.clear();
  shared.destroyed.clear();
  shared.armed.clear();
  shared.stalls.clear();
  shared.events.clear();
}

void armFailures(const std::string& provider, int count) {
  Record& shared = record();
  std::lock_guard<std::mutex> lock(shared.mutex);
  // Replaces what was armed rather than adding to it: 2 and then 1 leaves 1.
  shared.armed[provider] = count;
}

void armStall(const std::string& provider) {
  Record& shared = record();
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.stalls[provider] = 1;
}

bool waitForStall(const std::string& provider) {
  Record& shared = record();
  std::unique_lock<std::mutex> lock(shared.mutex);
  // Matches only state 2, so call this before releaseStall; once the state is 3 it would wait out
  // its time.
  return shared.recorded.wait_for(lock, std::chrono::seconds(30), [&] { return shared.stalls[provider] == 2; });
}

void releaseStall(const std::string& provider) {
  Record& shared = record();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    // Releasing before any construction has stalled overwrites the 1, so the next one does not
    // block.
    shared.stalls[provider] = 3;
  }
  shared.recorded.notify_all();
}

void failIfArmed(const std::string& provider) {
  Record& shared = record();
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    if (auto stall = shared.stalls.find(provider); stall != shared.stalls.end() && stall->second == 1) {
      stall->second = 2;
      shared.recorded.notify_all();
      // The wait gives up the mutex, so other threads can record and release meanwhile. On
      // time-out the construction simply goes on.
      shared.recorded.wait_for(lock, std::chrono::seconds(30), [&] { return shared.stalls[provider] == 3; });
    }
    // Looked up after the stall, so failures armed while it was blocked still count.
    auto entry = shared.armed.find(provider);
    if (entry == shared.armed.end() || entry->second == 0) {
      return;
    }
    --entry->second;
    shared.events.push_back(provider + " failed");
  }
  shared.recorded.notify_all();
  throw std::runtime_error("activation of " + provider + " refused");
}

}  // namespace deployed
