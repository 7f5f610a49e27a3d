// What the deployed provider bundles share with the tests that start them: a
// factory that names itself in every registry it makes, the service a dependent
// component needs, and a process-wide record of which provider was constructed
// when, so a test can tell which factory served a request and whether a lazy one
// was activated.
//
// Everything here lives in libdeployed_provider_support.so, which the bundles and
// the tests link: one record per process, whichever module writes to it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <connector/request_response/RequestResponseRegistry.hpp>

#define DEPLOYED_PROVIDER_EXPORT __attribute__((visibility("default")))

namespace deployed {

// connector::request_response::RequestResponseRegistry answering every request
// with the name of the provider that made it.
std::shared_ptr<connector::request_response::RequestResponseRegistry> DEPLOYED_PROVIDER_EXPORT
makeNamedRegistry(const std::string& provider);

// The provider's name a registry of makeNamedRegistry answers with.
inline std::string providerOf(const std::shared_ptr<connector::request_response::RequestResponseRegistry>& registry) {
  return registry ? registry->request("provider", "") : std::string("<no registry>");
}

// A factory that makes a named registry for every request. Constructing one
// records the construction under its name (see constructions below).
class DEPLOYED_PROVIDER_EXPORT NamedFactory
    : public connector::request_response::detail::RequestResponseRegistryFactory {
 public:
  explicit NamedFactory(std::string provider);
  ~NamedFactory() override;
  std::shared_ptr<connector::request_response::RequestResponseRegistry> createRegistry() override;
  const std::string& name() const { return provider; }

 private:
  std::string provider;
};

// The service the dependent component's mandatory reference names; the
// dependency bundle provides it.
class DEPLOYED_PROVIDER_EXPORT Dependency {
 public:
  virtual ~Dependency();
};

// The record. Every call is thread-safe: DS activates components on its own
// threads as well as on the thread that asks for the service.
//
// noteConstructed: a provider's factory object was constructed (an activator's
// Start, a DS component's activation).
void DEPLOYED_PROVIDER_EXPORT noteConstructed(const std::string& provider);
// How often the provider's factory was constructed since the last reset.
int DEPLOYED_PROVIDER_EXPORT constructions(const std::string& provider);
// How often the provider's factory was destroyed since the last reset.
int DEPLOYED_PROVIDER_EXPORT destructions(const std::string& provider);
// Each construction (and failed attempt) in order, as "<provider>" or
// "<provider> failed".
std::vector<std::string> DEPLOYED_PROVIDER_EXPORT history();
// Waits until the history holds at least `count` entries; false when it did not
// within 30 s. For a construction that DS makes on a thread of its own.
bool DEPLOYED_PROVIDER_EXPORT waitForHistory(std::size_t count);
// Clears the counts, the history and the failures armed.
void DEPLOYED_PROVIDER_EXPORT resetRecord();

// Makes the next `count` constructions of the provider's factory throw
// std::runtime_error "activation of <provider> refused" (recorded as failed).
void DEPLOYED_PROVIDER_EXPORT armFailures(const std::string& provider, int count);
// Called by a constructor that may fail: throws when a failure is armed for it.
// When a stall is armed for it, blocks first, until releaseStall (or 30 s).
void DEPLOYED_PROVIDER_EXPORT failIfArmed(const std::string& provider);

// Makes the next construction of the provider's factory block inside
// failIfArmed: an activation that does not return until releaseStall.
void DEPLOYED_PROVIDER_EXPORT armStall(const std::string& provider);
// Waits until a construction of the provider is stalled; false when none was
// within 30 s.
bool DEPLOYED_PROVIDER_EXPORT waitForStall(const std::string& provider);
// Lets the stalled construction of the provider go on.
void DEPLOYED_PROVIDER_EXPORT releaseStall(const std::string& provider);

}  // namespace deployed
