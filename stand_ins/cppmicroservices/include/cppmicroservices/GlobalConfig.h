#ifndef CPPMICROSERVICES_GLOBALCONFIG_H
#define CPPMICROSERVICES_GLOBALCONFIG_H

// Build configuration of this framework library.

#define US_ENABLE_THREADING_SUPPORT

#if defined(__has_include)
#if __has_include(<cxxabi.h>)
#define US_HAVE_CXXABI_H
#endif
#endif

#define US_DEPRECATED [[deprecated]]

#endif  // CPPMICROSERVICES_GLOBALCONFIG_H
