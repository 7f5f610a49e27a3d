// Out-of-line special members, so that the interface classes' constructors,
// destructors, copy assignments, virtual tables and type information are emitted
// once, here, and exported from the library.
#include <connector/request_response/RequestResponseRegistry.hpp>

namespace connector::request_response {

Registration::Registration() = default;
Registration::Registration(const Registration&) = default;
Registration& Registration::operator=(const Registration&) = default;
Registration::~Registration() = default;

RequestResponseRegistry::RequestResponseRegistry() = default;
RequestResponseRegistry::RequestResponseRegistry(const RequestResponseRegistry&) = default;
RequestResponseRegistry& RequestResponseRegistry::operator=(const RequestResponseRegistry&) = default;
RequestResponseRegistry::~RequestResponseRegistry() = default;

ServiceProviderBase::ServiceProviderBase() = default;
ServiceProviderBase::~ServiceProviderBase() = default;

namespace detail {

RequestResponseRegistryFactory::RequestResponseRegistryFactory() = default;
RequestResponseRegistryFactory::RequestResponseRegistryFactory(const RequestResponseRegistryFactory&) = default;
RequestResponseRegistryFactory& RequestResponseRegistryFactory::operator=(const RequestResponseRegistryFactory&) =
    default;
RequestResponseRegistryFactory::~RequestResponseRegistryFactory() = default;

}  // namespace detail
}  // namespace connector::request_response
