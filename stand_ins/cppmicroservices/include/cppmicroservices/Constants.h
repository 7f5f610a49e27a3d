/*
 * Declares the shared strings that name the system bundle, the service property keys and the
 * service scopes, so that callers need not repeat the literals.
 */
#ifndef CPPMICROSERVICES_CONSTANTS_H
#define CPPMICROSERVICES_CONSTANTS_H

#include <cppmicroservices/FrameworkExport.h>

#include <string>

namespace cppmicroservices {
namespace Constants {

// These are objects defined in another translation unit, so static initialisers elsewhere must not
// rely on their being constructed already.
US_Framework_EXPORT extern const std::string SYSTEM_BUNDLE_LOCATION;      // "System Bundle"
US_Framework_EXPORT extern const std::string SYSTEM_BUNDLE_SYMBOLICNAME;  // "system_bundle"
US_Framework_EXPORT extern const std::string OBJECTCLASS;                 // "objectclass"
US_Framework_EXPORT extern const std::string SERVICE_ID;                  // "service.id"
US_Framework_EXPORT extern const std::string SERVICE_RANKING;             // "service.ranking"
US_Framework_EXPORT extern const std::string SERVICE_SCOPE;               // "service.scope"
US_Framework_EXPORT extern const std::string SCOPE_SINGLETON;             // "singleton"
US_Framework_EXPORT extern const std::string SCOPE_BUNDLE;                // "bundle"

}  // namespace Constants
}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_CONSTANTS_H
