// connector::request_response::detail::RequestResponseRegistryFactory
//
// The factory interface a providing module implements. It is published either by
// registering an instance as a CppMicroServices service of this interface
// (`context.RegisterService<RequestResponseRegistryFactory>(factory)`), or with
// detail::setRequestResponseRegistryFactory(). The service's interface id is the
// framework's default for this class, its fully qualified name.
//
// Why a public interface sits in `detail`: `detail` is the providers' side of the
// library (this interface and the two factory functions), kept apart from what
// consumers call, and the name is part of the contract: providers register their
// services under the interface id
// "connector::request_response::detail::RequestResponseRegistryFactory" and the
// exported symbols carry it, so moving the class would cut off every provider.
#pragma once

#include <memory>

#include <connector/request_response/Export.hpp>

namespace connector::request_response {

class RequestResponseRegistry;

namespace detail {

class CONNECTOR_REQUEST_RESPONSE_EXPORT RequestResponseRegistryFactory {
 public:
  RequestResponseRegistryFactory(const RequestResponseRegistryFactory& other);
  RequestResponseRegistryFactory& operator=(const RequestResponseRegistryFactory& other);
  virtual ~RequestResponseRegistryFactory() = 0;

  // RequestResponseRegistryFactory::createRegistry
  //
  // Makes the registry for one request of getRequestResponseRegistry(). It is
  // called exactly once per request that obtains this factory, and never for a
  // request that is dropped before a factory arrives. Whether two calls return the
  // same registry is the factory's decision.
  //
  // - Thread: the requesting thread when the factory was already known; otherwise
  //   the thread that supplied the factory (the caller of
  //   setRequestResponseRegistryFactory, or the thread that registered the factory
  //   service), once per waiting request, oldest request first.
  // - No lock of the library is held: the call may use every function of
  //   <connector/request_response/RequestResponseRegistry.hpp>.
  // - The result reaches the requester unchanged, an empty pointer included. An
  //   exception thrown here reaches the requester through its future.
  virtual std::shared_ptr<RequestResponseRegistry> createRegistry() = 0;

 protected:
  RequestResponseRegistryFactory();
};

}  // namespace detail
}  // namespace connector::request_response
