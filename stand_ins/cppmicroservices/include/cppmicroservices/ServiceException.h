/*
 * A runtime_error that also carries a category, so a catcher can branch on GetType() while what()
 * keeps the message.
 */
#ifndef CPPMICROSERVICES_SERVICEEXCEPTION_H
#define CPPMICROSERVICES_SERVICEEXCEPTION_H

#include <cppmicroservices/FrameworkExport.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace cppmicroservices {

class US_Framework_EXPORT ServiceException : public std::runtime_error {
 public:
  // The numbers are explicit and skip 4; adding a member in between must not shift the others.
  enum Type {
    UNSPECIFIED = 0,
    UNREGISTERED = 1,
    FACTORY_ERROR = 2,
    FACTORY_EXCEPTION = 3,
    REMOTE = 5,
    FACTORY_RECURSION = 6
  };

  // Without a type the category is UNSPECIFIED, as when MakeInterfaceMap refuses a null factory.
  ServiceException(std::string const& msg, Type const& type = UNSPECIFIED);
  ServiceException(ServiceException const& o);
  ServiceException& operator=(ServiceException const& o);
  ~ServiceException() override;

  Type GetType() const;

 private:
  Type type;
};

}  // namespace cppmicroservices

// Prints "ServiceException: " followed by what().
US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, cppmicroservices::ServiceException const& exc);

#endif  // CPPMICROSERVICES_SERVICEEXCEPTION_H
