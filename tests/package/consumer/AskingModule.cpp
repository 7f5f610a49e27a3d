/*
 * Hands out the current factory's address for comparison, and sends one "ping" through the
 * registry its future delivers.
 */
#include <string>

#include <connector/request_response/RequestResponseRegistry.hpp>

#include "Modules.hpp"

const void* currentFactory() { return connector::request_response::detail::getRequestResponseRegistryFactory().get(); }

const char* askRegistry() {
  // Static, so the returned pointer outlives the call.
  static std::string answer;
  auto future = connector::request_response::getRequestResponseRegistry();
  if (!future.waitFor(std::chrono::seconds(10))) {
    return "no registry";
  }
  answer = future.get()->request("ping", "");
  return answer.c_str();
}
