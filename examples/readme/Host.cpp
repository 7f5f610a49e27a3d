// examples/readme/Host.cpp: the host, the application's main. It owns the process's
// framework; the provider and the consumer are modules it loads (here: links).
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <foundation/cppmicroservices/Framework.hpp>
#include <foundation/spf/Future.hpp>

// From the provider and the consumer (in an application, from their modules' headers).
void publishMyFactory();
void withdrawMyFactory();
foundation::spf::Future<std::string> ask(std::string requestType, std::string payload);
void greetAndForget();
std::string greetWithin2s();

int main() {
  // Create and start the framework, and install it for every module of the process
  // before any module asks for a registry or publishes a factory.
  cppmicroservices::Framework framework = cppmicroservices::FrameworkFactory().NewFramework();
  framework.Start();
  foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(framework));

  foundation::spf::Future<std::string> greeting = ask("greeting", "world");  // waits: no provider yet
  foundation::spf::Future<std::string> weather = ask("weather", "today");    // waits too
  publishMyFactory();                   // serves both, on this thread, before it returns
  std::cout << greeting.get() << '\n';  // hello, world
  try {
    weather.get();  // rethrows what the continuation threw
  } catch (const std::exception& error) {
    std::cout << "weather: " << error.what() << '\n';  // no provider for request type 'weather'
  }
  greetAndForget();                      // hello, world (at once: the factory is known)
  std::cout << greetWithin2s() << '\n';  // hello, world
  withdrawMyFactory();

  // Once every module has withdrawn what it published: uninstall the framework, stop it.
  foundation::cppmicroservices::setFramework(nullptr);
  framework.Stop();
  framework.WaitForStop(std::chrono::milliseconds(0));  // 0: no time limit
  std::cout << "host: done\n";
}
