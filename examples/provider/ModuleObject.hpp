// Counts the live objects of example_provider, so that the host can tell when
// nothing of the module's code is still referenced and the module may be unloaded.
#pragma once

namespace example_provider {

// How many ModuleObject instances exist right now.
unsigned liveModuleObjects() noexcept;

// Base of every class of the module whose instances may be handed to other modules.
class ModuleObject {
 protected:
  ModuleObject() noexcept;
  ModuleObject(const ModuleObject&) noexcept;
  ModuleObject& operator=(const ModuleObject&) noexcept = default;
  ~ModuleObject();
};

}  // namespace example_provider
