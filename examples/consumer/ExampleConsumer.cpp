// example_consumer: a module that uses the process's request/response registry
// without knowing who provides it, or when.
//
// Each entry point asks for a registry and returns at once. What to do with the
// registry is attached as a continuation, which runs whenever the registry arrives:
// inside the call, when a factory is already known, or later on the thread that
// publishes one. The continuation sends one request and reports how it ended.
//
// Futures: the module keeps none. The future from getRequestResponseRegistry() is
// consumed by then(), and the future then() returns is dropped at once; the only
// thing left behind is the continuation inside the library's pending state, which
// is gone once the request has been served or has failed. example_consumer_pending()
// tells the host when that is the case for every request.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <connector/request_response/RequestResponseRegistry.hpp>

#include "ExampleModule.hpp"

namespace {

namespace request_response = connector::request_response;
using RegistryFuture = foundation::spf::Future<std::shared_ptr<request_response::RequestResponseRegistry>>;

std::atomic<unsigned> pendingRequests{0};

// Set on the asking thread for the duration of then(): a continuation that finds it
// set runs inside the ask, i.e. the registry was there before the ask returned.
thread_local bool* servedWhileAsking = nullptr;

void say(connector_example_log_fn log, const std::string& message) noexcept {
  try {
    log(("consumer: " + message).c_str());
  } catch (...) {  // out of memory for the line: it is dropped
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    text += (text.empty() ? "" : ", ") + item;
  }
  return text.empty() ? "nothing" : text;
}

// `number` in decimal. Not std::to_string: its digit table is a unique global
// symbol that, first defined by this module, would keep the module from ever
// being unloaded.
std::string decimal(unsigned number) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", number);
  return text;
}

// The continuation: takes the registry, or the error, and reports the outcome.
// Everything it holds is released when it returns, the registry included.
class UseRegistry {
 public:
  UseRegistry(connector_example_log_fn log, connector_example_outcome_fn outcome, void* context,
              std::string requestType, std::string payload)
      : log(log),
        outcome(outcome),
        context(context),
        requestType(std::move(requestType)),
        payload(std::move(payload)) {}

  void operator()(RegistryFuture& arrived) noexcept {
    if (servedWhileAsking != nullptr) {
      *servedWhileAsking = true;
    }
    try {
      const std::shared_ptr<request_response::RequestResponseRegistry> registry = arrived.get();
      if (!registry) {
        throw std::runtime_error("the factory made no registry");
      }
      say(log, "registry arrived; it offers " + joined(registry->requestTypes()));
      const std::string answer = registry->request(requestType, payload);
      say(log, "registry answered '" + requestType + "': " + answer);
      outcome(context, requestType.c_str(), 1, answer.c_str());
    } catch (const std::exception& error) {
      say(log, "'" + requestType + "' request failed: " + error.what());
      outcome(context, requestType.c_str(), 0, error.what());
    } catch (...) {
      say(log, "'" + requestType + "' request failed with an unknown exception");
      outcome(context, requestType.c_str(), 0, "unknown exception");
    }
    --pendingRequests;
  }

 private:
  connector_example_log_fn log;
  connector_example_outcome_fn outcome;
  void* context;
  std::string requestType;
  std::string payload;
};

int ask(connector_example_log_fn log, connector_example_outcome_fn outcome, void* context,
        const std::string& requestType, const std::string& payload) noexcept {
  bool served = false;
  bool counted = false;
  // Undoes what a throw left behind: a continuation that was never attached
  // will never count itself down.
  const auto abandoned = [&counted](connector_example_log_fn logTo, const std::string& why) noexcept {
    servedWhileAsking = nullptr;
    if (counted) {
      --pendingRequests;
    }
    say(logTo, why);
    return 1;
  };
  try {
    say(log, "asks for a registry, to send a '" + requestType + "' request");
    RegistryFuture registry = request_response::getRequestResponseRegistry();
    ++pendingRequests;  // counted before attaching: the continuation may run inside then()
    counted = true;
    servedWhileAsking = &served;
    registry.then(UseRegistry(log, outcome, context, requestType, payload));  // the returned future is dropped
    servedWhileAsking = nullptr;
  } catch (const std::exception& error) {
    return abandoned(log,
                     std::string(counted ? "then() failed: " : "getRequestResponseRegistry failed: ") + error.what());
  } catch (...) {
    return abandoned(log, "asking failed with an unknown exception");
  }
  say(log, served ? "the registry was there: the request was served before the ask returned"
                  : "the future is pending; the ask returns");
  return 0;
}

}  // namespace

CONNECTOR_EXAMPLE_ENTRY_POINT int example_consumer_ask(connector_example_log_fn log,
                                                       connector_example_outcome_fn outcome, void* context) noexcept {
  return ask(log, outcome, context, "greeting", "world");
}

CONNECTOR_EXAMPLE_ENTRY_POINT int example_consumer_ask_again(connector_example_log_fn log,
                                                             connector_example_outcome_fn outcome,
                                                             void* context) noexcept {
  return ask(log, outcome, context, "reverse", "stressed");
}

CONNECTOR_EXAMPLE_ENTRY_POINT int example_consumer_wait_for(connector_example_log_fn log,
                                                            unsigned milliseconds) noexcept {
  try {
    const std::string limit = decimal(milliseconds) + " ms";
    say(log, "asks for a registry and waits at most " + limit + " for it");
    RegistryFuture registry = request_response::getRequestResponseRegistry();
    if (!registry.waitFor(std::chrono::milliseconds(milliseconds))) {
      // Dropping the future leaves the request queued in the library, unobserved.
      say(log, "gave up waiting: no registry within " + limit);
      return 0;
    }
    const std::shared_ptr<request_response::RequestResponseRegistry> arrived = registry.get();
    say(log, "the registry arrived in time; 'greeting' answered: " + arrived->request("greeting", "world"));
    return 1;
  } catch (const std::exception& error) {
    say(log, std::string("the timed wait failed: ") + error.what());
  } catch (...) {
    say(log, "the timed wait failed with an unknown exception");
  }
  return -1;
}

CONNECTOR_EXAMPLE_ENTRY_POINT unsigned example_consumer_pending(void) noexcept { return pendingRequests.load(); }
