#ifndef CPPMICROSERVICES_SRC_LDAPFILTER_H
#define CPPMICROSERVICES_SRC_LDAPFILTER_H

// The parsed form of the LDAP filters that lookups and service listeners take
// (implemented in LDAPFilter.cpp).

#include <cppmicroservices/ServiceProperties.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cppmicroservices::detail {

// A parsed LDAP filter. Immutable after construction, so one instance may be
// evaluated from several threads at once.
class Filter {
 public:
  // Throws std::invalid_argument("<reason>: <rest of the filter>") when malformed.
  explicit Filter(std::string const& text);

  bool Match(ServiceProperties const& props) const;

  // The exact objectclass values the filter restricts candidates to, if it does:
  // (objectclass=X) without wildcards, ORs of such (union) and ANDs containing
  // such (intersection). std::nullopt when it does not pin the classes down. In
  // the order in which the framework lists their services: for an OR, the order
  // in which a std::unordered_set filled in filter order iterates.
  std::optional<std::vector<std::string>> ObjectClasses() const;

  // How the framework files a listener with this filter. A filter made only of
  // exact (objectclass=X) and (service.id=N) terms, alone or under ORs, is filed
  // under one value per key, the last alternative given for it: such a listener
  // hears only services whose objectclass holds that value or whose service.id
  // reads exactly as that text. So (|(objectclass=A)(objectclass=B)) hears B
  // alone and (service.id=01) never fires. std::nullopt for any other filter,
  // which is evaluated in full at each event.
  struct ListenerKeys {
    std::optional<std::string> objectClass;
    std::optional<std::string> serviceId;

    bool Selects(std::vector<std::string> const& classes, long id) const;
  };
  std::optional<ListenerKeys> ListenerIndex() const;

  struct Node;

 private:
  std::shared_ptr<Node const> root;
};

}  // namespace cppmicroservices::detail

#endif  // CPPMICROSERVICES_SRC_LDAPFILTER_H
