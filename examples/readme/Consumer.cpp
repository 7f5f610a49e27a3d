// examples/readme/Consumer.cpp: a consumer module. It asks for the registry without
// knowing who provides it, or when.
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <connector/request_response/RequestResponseRegistry.hpp>

namespace rr = connector::request_response;
using RegistryFuture = foundation::spf::Future<std::shared_ptr<rr::RequestResponseRegistry>>;

// Continue when the registry arrives: at once when a factory is known, otherwise on
// the thread that supplies one. then() returns the future of what the continuation
// returns, or of what it throws: keep it and take its result, or the error is lost.
foundation::spf::Future<std::string> ask(std::string requestType, std::string payload) {
  return rr::getRequestResponseRegistry().then(
      [requestType = std::move(requestType), payload = std::move(payload)](RegistryFuture& ready) {
        std::shared_ptr<rr::RequestResponseRegistry> registry = ready.get();  // or rethrows why there is none
        if (!registry) {
          throw std::runtime_error("the factory made no registry");
        }
        return registry->request(requestType, payload);  // throws when no provider answers it
      });
}

// Keeping nothing: then the continuation handles every error itself.
void greetAndForget() {
  rr::getRequestResponseRegistry().then([](RegistryFuture& ready) noexcept {
    try {
      std::shared_ptr<rr::RequestResponseRegistry> registry = ready.get();
      std::cout << (registry ? registry->request("greeting", "world") : "no registry") << '\n';
    } catch (const std::exception& error) {
      std::cout << "no greeting: " << error.what() << '\n';
    } catch (...) {
      std::cout << "no greeting\n";
    }
  });
}

// Or wait on this thread, for at most two seconds. When the time runs out the
// request still waits inside the library; get() or then() may still follow.
std::string greetWithin2s() {
  RegistryFuture future = rr::getRequestResponseRegistry();
  if (!future.waitFor(std::chrono::seconds(2))) {
    return "no registry within two seconds";
  }
  std::shared_ptr<rr::RequestResponseRegistry> registry = future.get();
  return registry ? registry->request("greeting", "world") : "no registry";
}
