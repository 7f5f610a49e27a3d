#ifndef CPPMICROSERVICES_FRAMEWORKEXPORT_H
#define CPPMICROSERVICES_FRAMEWORKEXPORT_H

#include <cppmicroservices/GlobalConfig.h>

// The library is built with hidden visibility; everything that forms its
// public ABI (classes, their type_info/vtables, free functions) is marked
// with US_Framework_EXPORT.
#if defined(__GNUC__) || defined(__clang__)
#define US_Framework_EXPORT __attribute__((visibility("default")))
#define US_Framework_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define US_Framework_EXPORT
#define US_Framework_NO_EXPORT
#endif

#endif  // CPPMICROSERVICES_FRAMEWORKEXPORT_H
