#ifndef CPPMICROSERVICES_SERVICEPROPERTIES_H
#define CPPMICROSERVICES_SERVICEPROPERTIES_H

#include <cppmicroservices/Any.h>

#include <string>
#include <unordered_map>

namespace cppmicroservices {

// Keys are matched case-insensitively by the framework; their case is kept.
using ServiceProperties = std::unordered_map<std::string, Any>;

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEPROPERTIES_H
