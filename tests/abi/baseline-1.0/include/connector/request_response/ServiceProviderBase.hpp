// connector::request_response::ServiceProviderBase
//
// A provider answers the requests of one request type. Modules derive from it,
// create their provider with std::make_shared and hand it to
// RequestResponseRegistry::registerProvider. A provider has identity: it can be
// neither copied nor copy-assigned.
#pragma once

#include <string>

#include <connector/request_response/Export.hpp>

namespace connector::request_response {

class CONNECTOR_REQUEST_RESPONSE_EXPORT ServiceProviderBase {
 public:
  ServiceProviderBase(const ServiceProviderBase&) = delete;
  ServiceProviderBase& operator=(const ServiceProviderBase&) = delete;
  virtual ~ServiceProviderBase() = 0;

  // ServiceProviderBase::requestType
  //
  // The type of request this provider answers, for example "time.now". It must
  // not change while the provider is registered.
  virtual std::string requestType() const = 0;

  // ServiceProviderBase::handleRequest
  //
  // Answers one request and returns the response. It runs on the thread that
  // called RequestResponseRegistry::request, possibly on several threads at once.
  // An exception it throws reaches that caller unchanged.
  virtual std::string handleRequest(const std::string& payload) = 0;

 protected:
  ServiceProviderBase();
};

}  // namespace connector::request_response
