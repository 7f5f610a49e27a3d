// Type names, Any support, constants and the exception types.

#include "Internal.h"

#include <cppmicroservices/Any.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/IllegalStateException.h>
#include <cppmicroservices/ServiceException.h>
#include <cppmicroservices/ServiceInterface.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#ifdef US_HAVE_CXXABI_H
#include <cxxabi.h>
#endif

namespace cppmicroservices {

namespace detail {

// Supplies the helpers the rest of the framework leans on: readable type names for failed casts,
// property lookup that tolerates differences in case, the framework's property keys and its
// exception types. The demangled name feeds the bad-cast message, and the case-blind comparison
// backs the property lookup. A type name that cannot be demangled comes back empty rather than as
// an error.
std::string GetDemangledName(std::type_info const& typeInfo) {
#ifdef US_HAVE_CXXABI_H
  int status = 0;
  // Owned from the start: copying it into the result may throw std::bad_alloc.
  const std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(typeInfo.name(), nullptr, nullptr, &status), std::free);
  // The buffer comes from malloc, hence std::free as its deleter; a nonzero status means there is
  // no usable name.
  return (status == 0 && demangled) ? std::string(demangled.get()) : std::string();
#else
  (void)typeInfo;
  return std::string();
#endif
}

void ThrowBadAnyCastException(std::type_info const& source, std::type_info const& target) {
  throw BadAnyCastException(
      "cppmicroservices::BadAnyCastException: any_cast: Failed to convert from "
      "cppmicroservices::Any type " +
      GetDemangledName(source) + " to target type " + GetDemangledName(target));
}

bool EqualsIgnoreCase(std::string const& a, std::string const& b) {
  if (a.size() != b.size()) return false;
  // The cast to unsigned char matters: std::tolower is undefined for negative char values other
  // than EOF.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Tries the exact key, then scans every entry ignoring case, so "Service.Ranking" finds
// "service.ranking". The result points into props: callers must keep the map alive and unchanged
// while using it, or copy the value.
Any const* FindProperty(ServiceProperties const& props, std::string const& key) {
  auto exact = props.find(key);
  if (exact != props.end()) return &exact->second;
  for (auto const& [k, v] : props)
    if (EqualsIgnoreCase(k, key)) return &v;
  return nullptr;
}

}  // namespace detail

namespace Constants {
const std::string SYSTEM_BUNDLE_LOCATION = "System Bundle";
const std::string SYSTEM_BUNDLE_SYMBOLICNAME = "system_bundle";
// Registration adds this key, the id and the scope; a property update keeps their stored values.
// The ranking belongs to the caller and counts as 0 when absent.
const std::string OBJECTCLASS = "objectclass";
const std::string SERVICE_ID = "service.id";
const std::string SERVICE_RANKING = "service.ranking";
const std::string SERVICE_SCOPE = "service.scope";
const std::string SCOPE_SINGLETON = "singleton";
const std::string SCOPE_BUNDLE = "bundle";
}  // namespace Constants

ServiceException::ServiceException(std::string const& msg, Type const& type_) : std::runtime_error(msg), type(type_) {}

ServiceException::ServiceException(ServiceException const& o) = default;
ServiceException& ServiceException::operator=(ServiceException const& o) = default;
ServiceException::~ServiceException() = default;

ServiceException::Type ServiceException::GetType() const { return type; }

// The by-value parameter is the framework's own signature.
IllegalStateException::IllegalStateException(std::string what)  // NOLINT(performance-unnecessary-value-param)
    : std::runtime_error(what) {}
IllegalStateException::~IllegalStateException() = default;

}  // namespace cppmicroservices

// Prints the message without the type, which callers get from GetType.
std::ostream& operator<<(std::ostream& os, cppmicroservices::ServiceException const& exc) {
  return os << "ServiceException: " << exc.what();
}
