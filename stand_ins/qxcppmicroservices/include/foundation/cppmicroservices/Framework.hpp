// The process's micro-service framework, shared by every module of the process.
//
// The host application creates and starts a framework and installs it with
// setFramework(); any module then reaches it with getFramework(). Both functions
// may be called from any thread at any time.
#pragma once

#include <memory>

#include <cppmicroservices/Framework.h>

#if defined(_WIN32)
#define QX_CPPMICROSERVICES_EXPORT
#else
#define QX_CPPMICROSERVICES_EXPORT __attribute__((visibility("default")))
#endif

namespace foundation::cppmicroservices {

// foundation::cppmicroservices::getFramework
//
// Returns the framework installed last, or an empty pointer when none is installed.
// The caller shares ownership for as long as it keeps the pointer.
QX_CPPMICROSERVICES_EXPORT std::shared_ptr<::cppmicroservices::Framework> getFramework();

// foundation::cppmicroservices::setFramework
//
// Installs `framework` as the process's framework, or clears it when empty. The
// previous framework's reference is released after the switch, outside any lock,
// so releasing the last reference (which shuts that framework down) may take time
// but never blocks a concurrent getFramework().
QX_CPPMICROSERVICES_EXPORT void setFramework(std::shared_ptr<::cppmicroservices::Framework> framework);

}  // namespace foundation::cppmicroservices
