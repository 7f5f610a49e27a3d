#ifndef CPPMICROSERVICES_SERVICEINTERFACE_H
#define CPPMICROSERVICES_SERVICEINTERFACE_H

#include <cppmicroservices/FrameworkExport.h>
#include <cppmicroservices/ServiceException.h>

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>

namespace cppmicroservices {

class ServiceFactory;

// Interface id -> pointer to the service object seen through that interface.
using InterfaceMap = std::unordered_map<std::string, std::shared_ptr<void>>;
using InterfaceMapPtr = std::shared_ptr<InterfaceMap>;
using InterfaceMapConstPtr = std::shared_ptr<InterfaceMap const>;

namespace detail {
// The demangled name of a type ("" if it cannot be demangled).
US_Framework_EXPORT std::string GetDemangledName(std::type_info const& typeInfo);
}  // namespace detail

}  // namespace cppmicroservices

// The id a service interface is registered and looked up under. By default the
// demangled type name; CPPMICROSERVICES_DECLARE_SERVICE_INTERFACE overrides it.
template <class T>
std::string const& us_service_interface_iid() {
  static std::string const name = cppmicroservices::detail::GetDemangledName(typeid(T));
  return name;
}

template <>
inline std::string const& us_service_interface_iid<void>() {
  static std::string const name;
  return name;
}

// Must be used at global scope: it specialises the global template above.
#define CPPMICROSERVICES_DECLARE_SERVICE_INTERFACE(_service_interface_type, _service_interface_id) \
  template <>                                                                                      \
  inline std::string const& us_service_interface_iid<_service_interface_type>() {                  \
    static std::string const name(_service_interface_id);                                          \
    return name;                                                                                   \
  }

namespace cppmicroservices {

// Builds the InterfaceMap for a service object implementing Interfaces..., or
// for a ServiceFactory that will produce such objects.
template <class... Interfaces>
class MakeInterfaceMap {
 public:
  template <class Impl>
  MakeInterfaceMap(std::shared_ptr<Impl> const& impl) : m_interfaceMap(std::make_shared<InterfaceMap>()) {
    static_assert((std::is_convertible_v<Impl*, Interfaces*> && ...),
                  "The implementation must be convertible to every listed service interface");
    (m_interfaceMap->emplace(us_service_interface_iid<Interfaces>(),
                             std::static_pointer_cast<void>(std::static_pointer_cast<Interfaces>(impl))),
     ...);
  }

  MakeInterfaceMap(std::shared_ptr<ServiceFactory> factory) : m_interfaceMap(std::make_shared<InterfaceMap>()) {
    if (!factory) throw ServiceException("The service factory argument must not be nullptr.");
    (m_interfaceMap->emplace(us_service_interface_iid<Interfaces>(), std::shared_ptr<void>()), ...);
    m_interfaceMap->emplace("org.cppmicroservices.factory", std::shared_ptr<void>(std::move(factory)));
  }

  operator InterfaceMapPtr() { return m_interfaceMap; }
  operator InterfaceMapConstPtr() { return m_interfaceMap; }

 private:
  InterfaceMapPtr m_interfaceMap;
};

template <class Interface>
std::shared_ptr<Interface> ExtractInterface(InterfaceMapConstPtr const& map) {
  if (!map) return nullptr;
  auto it = map->find(us_service_interface_iid<Interface>());
  return it == map->end() ? nullptr : std::static_pointer_cast<Interface>(it->second);
}

// An empty id selects the first entry of the map.
inline std::shared_ptr<void> ExtractInterface(InterfaceMapConstPtr const& map, std::string const& interfaceId) {
  if (!map || map->empty()) return nullptr;
  if (interfaceId.empty()) return map->begin()->second;
  auto it = map->find(interfaceId);
  return it == map->end() ? nullptr : it->second;
}

template <class T>
std::shared_ptr<ServiceFactory> ToFactory(std::shared_ptr<T> const& factory) {
  return std::static_pointer_cast<ServiceFactory>(factory);
}

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEINTERFACE_H
