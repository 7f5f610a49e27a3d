/*
 * Names the callable types for service, bundle and framework listeners; forward declarations of
 * the events suffice, as they are only taken by reference.
 */
#ifndef CPPMICROSERVICES_LISTENERFUNCTORS_H
#define CPPMICROSERVICES_LISTENERFUNCTORS_H

#include <functional>

namespace cppmicroservices {

class ServiceEvent;
class BundleEvent;
class FrameworkEvent;

using ServiceListener = std::function<void(ServiceEvent const&)>;
using BundleListener = std::function<void(BundleEvent const&)>;
using FrameworkListener = std::function<void(FrameworkEvent const&)>;

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_LISTENERFUNCTORS_H
