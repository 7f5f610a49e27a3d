// connector_demo: one process, a consumer module and a provider module loaded at run
// time, and a timeline of how a registry request meets its provider.
//
//   1. The consumer asks for a registry before any provider exists: the request waits.
//   2. Another thread loads the provider and publishes its factory service; the waiting
//      request is served on that thread, inside the publishing call.
//   3. Asked again while the factory is published, the registry is there at once.
//   4. The provider withdraws its service; the library lets go of the factory.
//   5. A new request waits again...
//   6. ...and is served when a third thread publishes the provider again.
//   7. The provider publishes a second factory service; the first, older one (of equal
//      ranking) stays current.
//   8. It withdraws the first: the library takes up the second at once, and a request
//      is served without waiting.
//   9. It withdraws the second too: a request now waits, and a timed wait gives up.
//  10. A fourth thread publishes the provider again, which serves the waiting requests.
//  11. Shutdown: unload both modules, uninstall and stop the framework.
//
// Every step is checked; the demo exits 0 only when all of them happened as expected.
// The order of events comes from the library's own synchronous behaviour (a request is
// served before the publishing call returns) and from joining the threads; the one
// timed wait gives up because nothing can serve it, not because of how long it waits.
// Times on the timeline are microseconds since the demo started.

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <foundation/cppmicroservices/Framework.hpp>

#include "ExampleModule.hpp"

namespace {

// ---- the timeline ------------------------------------------------------------

using Clock = std::chrono::steady_clock;
const Clock::time_point demoStart = Clock::now();

// Each thread the demo starts names itself; a thread it did not start (the
// framework's, say) shows up as "other".
thread_local const char* threadName = "other";

std::mutex timelineMutex;  // one line at a time, in the order the events happen

void timeline(const std::string& what) noexcept {
  const long long elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - demoStart).count();
  std::lock_guard<std::mutex> lock(timelineMutex);
  std::printf("%8lld us  %-17s  %s\n", elapsed, threadName, what.c_str());
  std::fflush(stdout);
}

// ---- what the consumer reports -----------------------------------------------

struct Outcome {
  std::string thread;
  std::string requestType;
  bool answered;
  std::string text;
};

class Outcomes {
 public:
  void add(Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(std::move(outcome));
  }
  std::vector<Outcome> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }

 private:
  mutable std::mutex mutex;
  std::vector<Outcome> list;
};

// ---- checks ------------------------------------------------------------------

class Checks {
 public:
  // Records a failed expectation and puts it on the timeline; returns `holds`.
  bool expect(bool holds, const std::string& what) {
    if (!holds) {
      failures.push_back(what);
      timeline("UNEXPECTED: " + what);
    }
    return holds;
  }

  // The outcome the consumer reported as its `index`-th, with everything it should
  // carry: answered with `text`, or (`answered` false) failed with `text`.
  bool expectOutcome(const Outcomes& outcomes, std::size_t index, const std::string& thread,
                     const std::string& requestType, const std::string& text, bool answered = true) {
    const std::vector<Outcome> all = outcomes.snapshot();
    if (!expect(all.size() == index + 1, "the consumer has reported " + std::to_string(index + 1) +
                                             " outcome(s), not " + std::to_string(all.size()))) {
      return false;
    }
    const Outcome& got = all[index];
    const auto ended = [](bool ok) { return ok ? "' answered '" : "' failed with '"; };
    bool ok = expect(got.requestType == requestType && got.answered == answered && got.text == text,
                     "'" + requestType + ended(answered) + text + "', not '" + got.requestType + ended(got.answered) +
                         got.text + "'");
    ok = expect(got.thread == thread, "the request was served on thread " + thread + ", not " + got.thread) && ok;
    return ok;
  }

  bool passed() const { return failures.empty(); }
  const std::vector<std::string>& all() const { return failures; }

 private:
  std::vector<std::string> failures;
};

// ---- the C callbacks the modules get -------------------------------------------

extern "C" {

static void logFromModule(const char* message) { timeline(message != nullptr ? message : "(no message)"); }

static void outcomeFromConsumer(void* context, const char* requestType, int answered, const char* text) {
  try {
    static_cast<Outcomes*>(context)->add(
        Outcome{threadName, requestType != nullptr ? requestType : "", answered != 0, text != nullptr ? text : ""});
  } catch (...) {  // out of memory: the missing outcome fails the checks
  }
}

}  // extern "C"

// ---- modules -------------------------------------------------------------------

template <class Function>
Function entryPoint(void* module, const char* name, std::string& error) {
  void* address = dlsym(module, name);
  if (address == nullptr) {
    error += std::string(error.empty() ? "" : "; ") + "no entry point " + name;
  }
  return reinterpret_cast<Function>(address);
}

struct Consumer {
  void* module = nullptr;
  decltype(&example_consumer_ask) ask = nullptr;
  decltype(&example_consumer_ask_again) askAgain = nullptr;
  decltype(&example_consumer_pending) pending = nullptr;
  decltype(&example_consumer_wait_for) waitFor = nullptr;
};

struct Provider {
  void* module = nullptr;
  decltype(&example_provider_publish) publish = nullptr;
  decltype(&example_provider_withdraw) withdraw = nullptr;
  decltype(&example_provider_registries_handed_out) handedOut = nullptr;
  decltype(&example_provider_live_objects) liveObjects = nullptr;
  unsigned published = 0;  // factory services published and not yet withdrawn
};

// Modules are loaded and unloaded on one thread at a time, so dlerror()'s
// per-thread message is the one of the call that just failed.
std::string loaderError() {
  const char* error = dlerror();  // NOLINT(concurrency-mt-unsafe): see above
  return error != nullptr ? error : "unknown error";
}

// Opens a module, or records why it could not be opened and returns null.
void* openModule(const char* path, const std::string& name, Checks& checks) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    checks.expect(false, "the " + name + " loads: " + loaderError());
  }
  return module;
}

bool loadConsumer(Consumer& consumer, Checks& checks) {
  consumer.module = openModule(CONNECTOR_DEMO_CONSUMER_PATH, "consumer", checks);
  if (consumer.module == nullptr) {
    return false;
  }
  std::string missing;
  consumer.ask = entryPoint<decltype(consumer.ask)>(consumer.module, "example_consumer_ask", missing);
  consumer.askAgain = entryPoint<decltype(consumer.askAgain)>(consumer.module, "example_consumer_ask_again", missing);
  consumer.pending = entryPoint<decltype(consumer.pending)>(consumer.module, "example_consumer_pending", missing);
  consumer.waitFor = entryPoint<decltype(consumer.waitFor)>(consumer.module, "example_consumer_wait_for", missing);
  return checks.expect(missing.empty(), "the consumer has its entry points: " + missing);
}

bool loadProvider(Provider& provider, Checks& checks) {
  provider.module = openModule(CONNECTOR_DEMO_PROVIDER_PATH, "provider", checks);
  if (provider.module == nullptr) {
    return false;
  }
  std::string missing;
  provider.publish = entryPoint<decltype(provider.publish)>(provider.module, "example_provider_publish", missing);
  provider.withdraw = entryPoint<decltype(provider.withdraw)>(provider.module, "example_provider_withdraw", missing);
  provider.handedOut =
      entryPoint<decltype(provider.handedOut)>(provider.module, "example_provider_registries_handed_out", missing);
  provider.liveObjects =
      entryPoint<decltype(provider.liveObjects)>(provider.module, "example_provider_live_objects", missing);
  return checks.expect(missing.empty(), "the provider has its entry points: " + missing);
}

// Whether `path` is still mapped into the process (dlclose() may keep a module).
bool stillLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  dlclose(handle);
  return true;
}

void unload(void*& module, const char* name, const char* path, Checks& checks) {
  // The probe must see the module before it can be trusted to report it gone.
  checks.expect(stillLoaded(path), std::string("the ") + name + " is found mapped before dlclose");
  const bool closed = dlclose(module) == 0;
  module = nullptr;
  checks.expect(closed, std::string("dlclose of the ") + name + " succeeds");
  // A module stays mapped when it defines a unique global symbol first (a function-
  // local static of an inline function, such as std::to_string's digit table).
  const bool unmapped = !stillLoaded(path);
  checks.expect(unmapped, std::string("the ") + name + " is unmapped once closed");
  timeline(std::string("demo: ") + name + (unmapped ? " unloaded" : " closed, but still mapped"));
}

// Runs `work` on a new thread named `name` and waits for it: whatever the library
// does inside the thread's calls has happened once this returns.
void onThread(const char* name, const std::function<void()>& work) {
  std::thread thread([name, &work] {
    threadName = name;
    try {
      work();
    } catch (const std::exception& error) {
      timeline(std::string("demo: ") + name + " failed: " + error.what());
    }
  });
  thread.join();
}

// Publishes the provider on the calling thread. Returns whether publish() succeeded
// and ran createRegistry() exactly `expectedCalls` times on the way.
bool publishHere(Provider& provider, Checks& checks, unsigned expectedCalls) {
  const unsigned before = provider.handedOut();
  const bool published = provider.publish(logFromModule) == 0;
  provider.published += published ? 1 : 0;
  const unsigned calls = provider.handedOut() - before;
  checks.expect(published, "the provider publishes its factory");
  return checks.expect(calls == expectedCalls, "publishing ran createRegistry " + std::to_string(expectedCalls) +
                                                   " time(s), not " + std::to_string(calls)) &&
         published;
}

// Withdraws the provider's oldest factory service. Once none is published, nothing
// may keep the provider's objects alive.
bool withdraw(Provider& provider, Checks& checks) {
  const bool withdrawn = provider.withdraw() == 0;
  provider.published -= withdrawn ? 1 : 0;
  checks.expect(withdrawn, "the provider withdraws its factory");
  if (provider.published != 0) {
    return withdrawn;
  }
  const unsigned live = provider.liveObjects();
  return checks.expect(live == 0, "once withdrawn, nothing keeps the provider's objects: " + std::to_string(live) +
                                      " still alive") &&
         withdrawn;
}

// ---- the steps -------------------------------------------------------------------

bool runSteps(Consumer& consumer, Provider& provider, Outcomes& outcomes, Checks& checks) {
  timeline("demo: step 1 - a consumer asks before any provider exists");
  if (!loadConsumer(consumer, checks)) {
    return false;
  }
  timeline("demo: consumer module loaded");
  checks.expect(stillLoaded(CONNECTOR_DEMO_LIBRARY_PATH), "loading the consumer maps libqxconnectorrequestresponse");
  if (!checks.expect(consumer.ask(logFromModule, outcomeFromConsumer, &outcomes) == 0, "the consumer asks") ||
      !checks.expect(outcomes.snapshot().empty() && consumer.pending() == 1, "the first request waits")) {
    return false;
  }

  timeline("demo: step 2 - another thread loads the provider and publishes it");
  bool served = false;
  onThread("provider-loader", [&] {
    timeline("demo: loading the provider module");
    if (loadProvider(provider, checks)) {
      timeline("demo: provider module loaded");
      served = publishHere(provider, checks, 1);
    }
  });
  if (!served || !checks.expectOutcome(outcomes, 0, "provider-loader", "greeting", "hello, world") ||
      !checks.expect(consumer.pending() == 0, "no request waits once the provider is published")) {
    return false;
  }

  timeline("demo: step 3 - asked while the factory is published, the registry is there at once");
  const unsigned before = provider.handedOut();
  if (!checks.expect(consumer.askAgain(logFromModule, outcomeFromConsumer, &outcomes) == 0, "the consumer asks") ||
      !checks.expectOutcome(outcomes, 1, "main", "reverse", "desserts") ||
      !checks.expect(provider.handedOut() == before + 1, "createRegistry ran inside the ask")) {
    return false;
  }

  timeline("demo: step 4 - the provider withdraws its service");
  if (!withdraw(provider, checks)) {
    return false;
  }

  timeline("demo: step 5 - a new request waits again");
  if (!checks.expect(consumer.askAgain(logFromModule, outcomeFromConsumer, &outcomes) == 0, "the consumer asks") ||
      !checks.expect(outcomes.snapshot().size() == 2 && consumer.pending() == 1, "the new request waits")) {
    return false;
  }

  timeline("demo: step 6 - another thread publishes the provider again");
  onThread("provider-reloader", [&] { served = publishHere(provider, checks, 1); });
  if (!served || !checks.expectOutcome(outcomes, 2, "provider-reloader", "reverse", "desserts") ||
      !checks.expect(consumer.pending() == 0, "no request waits once the provider is published again")) {
    return false;
  }

  timeline("demo: step 7 - the provider publishes a second factory service; the first, older one stays current");
  if (!publishHere(provider, checks, 0)) {
    return false;
  }

  timeline("demo: step 8 - it withdraws the first: the library takes up the second at once");
  if (!withdraw(provider, checks) ||
      !checks.expect(consumer.askAgain(logFromModule, outcomeFromConsumer, &outcomes) == 0, "the consumer asks") ||
      !checks.expectOutcome(outcomes, 3, "main", "reverse", "desserts")) {
    return false;
  }

  timeline("demo: step 9 - it withdraws the second too: a request waits, and a timed wait gives up");
  if (!withdraw(provider, checks) ||
      !checks.expect(consumer.ask(logFromModule, outcomeFromConsumer, &outcomes) == 0, "the consumer asks") ||
      !checks.expect(outcomes.snapshot().size() == 4 && consumer.pending() == 1, "the request waits") ||
      !checks.expect(consumer.waitFor(logFromModule, 20) == 0, "the timed wait gives up")) {
    return false;
  }

  timeline("demo: step 10 - another thread publishes the provider again, which serves the waiting request");
  // Two requests wait: the one asked in step 9 and the one whose timed wait gave up.
  onThread("provider-republisher", [&] { served = publishHere(provider, checks, 2); });
  return served && checks.expectOutcome(outcomes, 4, "provider-republisher", "greeting", "hello, world") &&
         checks.expect(consumer.pending() == 0, "no request waits once it has been served");
}

// Withdraws and unloads what is safe to withdraw and unload. Returns false when a
// module has to stay loaded because its code is still referenced.
bool shutDownModules(Consumer& consumer, Provider& provider, Checks& checks) {
  timeline("demo: step 11 - shutdown");
  while (provider.published != 0 && withdraw(provider, checks)) {
  }
  bool safe = true;
  if (consumer.module != nullptr) {
    const unsigned pending = consumer.pending != nullptr ? consumer.pending() : 0;
    if (checks.expect(pending == 0, std::to_string(pending) + " request(s) still wait inside the library")) {
      unload(consumer.module, "consumer", CONNECTOR_DEMO_CONSUMER_PATH, checks);
    } else {
      safe = false;
    }
  }
  if (provider.module != nullptr) {
    if (provider.published == 0 && provider.liveObjects != nullptr && provider.liveObjects() == 0) {
      unload(provider.module, "provider", CONNECTOR_DEMO_PROVIDER_PATH, checks);
    } else {
      checks.expect(false, "the provider's objects are still in use");
      safe = false;
    }
  }
  if (safe) {
    timeline(std::string("demo: libqxconnectorrequestresponse ") +
             (stillLoaded(CONNECTOR_DEMO_LIBRARY_PATH) ? "is still mapped" : "was unloaded with the modules"));
  }
  return safe;
}

int report(const Checks& checks) {
  if (checks.passed()) {
    timeline("demo: every step happened as expected");
    return 0;
  }
  std::lock_guard<std::mutex> lock(timelineMutex);
  std::fprintf(stderr, "connector_demo FAILED:\n");
  for (const std::string& failure : checks.all()) {
    std::fprintf(stderr, "  - %s\n", failure.c_str());
  }
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main() {
  threadName = "main";
  Checks checks;
  Outcomes outcomes;
  Consumer consumer;
  Provider provider;

  cppmicroservices::Framework framework = cppmicroservices::FrameworkFactory().NewFramework();
  try {
    framework.Start();
    foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(framework));
    timeline("demo: framework started and installed for every module");
    runSteps(consumer, provider, outcomes, checks);
  } catch (const std::exception& error) {
    checks.expect(false, std::string("the demo ran without an exception: ") + error.what());
  }

  if (!shutDownModules(consumer, provider, checks)) {
    // A module's code is still referenced from the library or the framework; neither
    // unloading it nor running the usual teardown is safe. Leave at once.
    report(checks);
    std::_Exit(1);
  }

  foundation::cppmicroservices::setFramework(nullptr);
  timeline("demo: framework uninstalled; stopping it");
  try {
    framework.Stop();
    const cppmicroservices::FrameworkEvent stopped = framework.WaitForStop(std::chrono::milliseconds(0));
    checks.expect(stopped.GetType() == cppmicroservices::FrameworkEvent::FRAMEWORK_STOPPED, "the framework stops");
    timeline("demo: framework stopped");
  } catch (const std::exception& error) {
    checks.expect(false, std::string("the framework stops without an exception: ") + error.what());
  }
  return report(checks);
}
