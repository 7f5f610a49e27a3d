// A consumer module: asks the library for the registry and uses it.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <connector/request_response/RequestResponseRegistry.hpp>

#include "Modules.hpp"

namespace {

using connector::request_response::RequestResponseRegistry;

// Empty until startAsking() stores a future; a second startAsking() replaces the one still held.
std::optional<foundation::spf::Future<std::shared_ptr<RequestResponseRegistry>>> asked;
std::string answer;

}  // namespace

void startAsking() { asked.emplace(connector::request_response::getRequestResponseRegistry()); }

const char* finishAsking() {
  try {
    // Tests the optional first, so finishing without having asked gives the same text as a
    // ten-second timeout.
    if (!asked || !asked->waitFor(std::chrono::seconds(10))) {
      answer = "no registry";
    } else {
      answer = asked->get()->request("ping", "");
    }
  } catch (const std::exception& error) {
    answer = std::string("error: ") + error.what();
  }
  // Reached after an answer, a timeout or an exception alike, so the next round needs a new
  // startAsking().
  asked.reset();
  return answer.c_str();
}

const void* currentFactory() { return connector::request_response::detail::getRequestResponseRegistryFactory().get(); }
