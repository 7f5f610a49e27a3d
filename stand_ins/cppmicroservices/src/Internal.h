#ifndef CPPMICROSERVICES_SRC_INTERNAL_H
#define CPPMICROSERVICES_SRC_INTERNAL_H

#include <cppmicroservices/Any.h>
#include <cppmicroservices/ServiceProperties.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace cppmicroservices::detail {

bool EqualsIgnoreCase(std::string const& a, std::string const& b);

// Property lookup ignoring the case of the key. Property maps are small, so a
// scan is cheaper than keeping a folded index. nullptr when absent.
Any const* FindProperty(ServiceProperties const& props, std::string const& key);

// A parsed LDAP filter. Immutable after construction, so one instance may be
// evaluated from several threads at once.
class Filter {
 public:
  // Throws std::invalid_argument("<reason>: <rest of the filter>") when malformed.
  explicit Filter(std::string const& text);

  bool Match(ServiceProperties const& props) const;

  // The exact objectclass values the filter restricts candidates to, if it does:
  // (objectclass=X) without wildcards, ORs of such (union) and ANDs containing
  // such (intersection). std::nullopt when it does not pin the classes down.
  std::optional<std::set<std::string>> ObjectClasses() const;

  struct Node;

 private:
  std::shared_ptr<Node const> root;
};

}  // namespace cppmicroservices::detail

#endif  // CPPMICROSERVICES_SRC_INTERNAL_H
