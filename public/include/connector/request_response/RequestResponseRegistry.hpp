// <connector/request_response/RequestResponseRegistry.hpp>: the process-wide
// request/response registry.
//
// Synopsis
//
//   namespace connector::request_response {
//     class Registration;                    // ends a provider's registration when destroyed
//     class ServiceProviderBase;             // answers the requests of one type
//     class RequestResponseRegistry;         // routes requests to providers
//     namespace detail { class RequestResponseRegistryFactory; }   // makes registries
//
//     foundation::spf::Future<std::shared_ptr<RequestResponseRegistry>> getRequestResponseRegistry();
//     namespace detail {
//       std::shared_ptr<RequestResponseRegistryFactory> getRequestResponseRegistryFactory();
//       void setRequestResponseRegistryFactory(const std::shared_ptr<RequestResponseRegistryFactory>&);
//     }
//   }
//
// A consumer asks for a registry and gets a future at once. The future is resolved
// with a registry made by the current factory as soon as a factory is known:
// installed with detail::setRequestResponseRegistryFactory(), or found as a
// RequestResponseRegistryFactory service in the process's CppMicroServices
// framework (foundation::cppmicroservices::getFramework()).
//
// Threads. The library has no threads of its own. Every function may be called
// from any thread, concurrently. Factories' createRegistry() and the continuations
// a consumer attaches run on the thread that makes the factory available to the
// request (see getRequestResponseRegistry), never while a lock of the library is
// held, so they may call every function of this header again.
//
// Framework stops. The library watches one run of one framework at a time: from
// the first request that has to wait while it watches nothing, to that
// framework's stop. CppMicroServices delivers no service event when it stops; it
// tells bundle listeners, on its shutdown thread. There the library
// - drops a factory that came from that framework (its reference is released
//   there), so that its provider may unregister it and be unloaded; a factory
//   installed with setRequestResponseRegistryFactory() stays current;
// - fails every waiting request with "Promise destroyed before it provided a
//   value.", whose continuations run there;
// - stops watching: the next request that has to wait asks getFramework() again
//   and watches the framework it gets, if that one is starting or active.
// From the shutdown thread every function of this header may be called (a request
// made there waits); WaitForStop(), Start() and the release of the last Framework
// handle of the stopping framework may not, since the framework waits there for
// its bundle listeners to return.
//
// Unloading. When the library is unloaded (dlclose, or the end of the process),
// every request still waiting fails with "Promise destroyed before it provided a
// value.", delivered on the unloading thread. No other thread may be inside the
// library meanwhile: neither calling it nor registering or unregistering a factory
// service (the framework does not wait for listeners running on other threads).
// A stop being handled on a framework's shutdown thread is waited for; still, the
// library must not be unmapped between a watched framework's Stop() and the end of
// its WaitForStop(), as the framework's own return from the listener runs there. A
// future handed out by the library runs the library's code when its last reference
// goes: release every future, and every continuation that holds one, before the
// library is unmapped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <connector/request_response/Export.hpp>
#include <connector/request_response/Registration.hpp>
#include <connector/request_response/RequestResponseRegistryFactory.hpp>
#include <connector/request_response/ServiceProviderBase.hpp>
#include <foundation/spf/Future.hpp>

namespace connector::request_response {

// connector::request_response::RequestResponseRegistry
//
// Routes requests to the providers registered for their request type. Providers
// implement it; the library only hands registries on. Implementations are
// expected to be thread-safe: a registry is shared by every module that asks.
class CONNECTOR_REQUEST_RESPONSE_EXPORT RequestResponseRegistry {
 public:
  RequestResponseRegistry(const RequestResponseRegistry& other);
  RequestResponseRegistry& operator=(const RequestResponseRegistry& other);
  virtual ~RequestResponseRegistry() = 0;

  // RequestResponseRegistry::registerProvider
  //
  // Registers `provider` for provider->requestType(). The provider stays
  // registered until the returned Registration is destroyed. Throws
  // std::invalid_argument for an empty provider and std::logic_error when the
  // type already has a provider.
  virtual std::unique_ptr<Registration> registerProvider(std::shared_ptr<ServiceProviderBase> provider) = 0;

  // RequestResponseRegistry::request
  //
  // Hands `payload` to the provider of `requestType` and returns its response,
  // on the calling thread. Throws std::out_of_range when no provider is
  // registered for the type; an exception of the provider passes through.
  virtual std::string request(const std::string& requestType, const std::string& payload) = 0;

  // RequestResponseRegistry::hasProvider
  //
  // Whether a provider is registered for `requestType` at the moment of the call.
  virtual bool hasProvider(const std::string& requestType) const = 0;

  // RequestResponseRegistry::requestTypes
  //
  // The request types that have a provider at the moment of the call, sorted.
  virtual std::vector<std::string> requestTypes() const = 0;

 protected:
  RequestResponseRegistry();
};

// connector::request_response::getRequestResponseRegistry
//
// Asks for a registry and returns its future at once.
//
// - A factory is known: its createRegistry() runs on this thread before the call
//   returns, and the returned future is already resolved.
// - Otherwise the request waits. A request that waits while the library watches
//   no framework starts watching the process's framework for factory services
//   (see Framework stops above); a factory service that already exists serves the
//   waiting requests on this thread before the call returns. A waiting request is
//   served, oldest first, on the thread that supplies a factory, before that
//   thread's call (setRequestResponseRegistryFactory, RegisterService) returns.
//   A factory service that the library has not resolved yet is resolved here, on
//   this thread, when it is the best registered one (highest service.ranking, then
//   oldest). A waiting request fails with std::runtime_error "Promise destroyed
//   before it provided a value." when the factory is cleared, the last registered
//   factory service is unregistered, the watched framework stops, or the library is
//   unloaded. There is no time-out.
//
// The future holds what createRegistry() returned, an empty pointer included, or
// the exception it threw.
//
// Throws, returning no future: std::runtime_error "Invalid CppMicroServices
// framework" when this is the first request in the library's life that has to
// wait and the process has no framework, and any other error of that first start
// of watching. A later request that finds no running framework (none, or one that
// is stopping or stopped) throws nothing: it waits, and the next request that has
// to wait tries again. Also std::system_error and std::bad_alloc.
CONNECTOR_REQUEST_RESPONSE_EXPORT foundation::spf::Future<std::shared_ptr<RequestResponseRegistry>>
getRequestResponseRegistry();

namespace detail {

// connector::request_response::detail::getRequestResponseRegistryFactory
//
// The current factory, or an empty pointer while none is known. When none is
// current and a registered factory service is to become current, resolves it on
// this thread first (activating a delayed component), as a request would. Neither
// waits nor starts watching the framework.
CONNECTOR_REQUEST_RESPONSE_EXPORT std::shared_ptr<RequestResponseRegistryFactory> getRequestResponseRegistryFactory();

// connector::request_response::detail::setRequestResponseRegistryFactory
//
// Replaces the current factory, on the calling thread.
// - Non-empty `factory`: every waiting request is served with it, oldest first,
//   each createRegistry() call and the continuations it resolves running on this
//   thread before the call returns.
// - Empty `factory`: the current factory is cleared and every waiting request
//   fails with "Promise destroyed before it provided a value.".
// The previous factory's reference is released last, with no lock of the library
// held, so its destructor may call this header's functions again: here, on this
// thread, or, when a request made on another thread is still inside that
// factory's createRegistry(), on that thread as that request finishes.
//
// The factory is not published in the framework. While the library watches a
// framework, the next factory-service event (a registration, an unregistration
// or a change of a service's ranking) ends its hold: the best registered factory service is current
// again, and with none registered the factory is cleared. A clear likewise keeps
// the registered services from being used until that event. That framework's stop
// leaves an installed factory current.
//
// Throws std::bad_alloc, having changed nothing, when installing needs memory and
// there is none (it may, while requests still use factories replaced before).
// Clearing needs no memory.
CONNECTOR_REQUEST_RESPONSE_EXPORT void setRequestResponseRegistryFactory(
    const std::shared_ptr<RequestResponseRegistryFactory>& factory);

}  // namespace detail
}  // namespace connector::request_response
