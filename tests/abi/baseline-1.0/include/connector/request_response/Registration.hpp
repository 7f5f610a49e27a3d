// connector::request_response::Registration
//
// The handle a registry returns for a registered provider. A registry derives its
// own registration type from this class; destroying the object it handed out ends
// the registration. The class itself carries no state: copying it copies nothing,
// and it exists so that registrations of any registry can be held and destroyed
// through one type.
#pragma once

#include <connector/request_response/Export.hpp>

namespace connector::request_response {

class CONNECTOR_REQUEST_RESPONSE_EXPORT Registration {
 public:
  Registration();
  Registration(const Registration& other);
  Registration& operator=(const Registration& other);
  virtual ~Registration();
};

}  // namespace connector::request_response
