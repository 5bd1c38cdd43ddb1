// The module hub as the plug-in's entry points see it: made once at start-up, destroyed at
// shut-down. Its constructor starts the whole plug-in (settings, every component, the control
// server); its destructor stops it again. See ModuleImp.h.
#pragma once

#include <memory>

class IACFSingletonManager;
class IACFUnknown;

namespace Tamsel {

class Module {
 public:
  virtual ~Module() = default;
};

// Starts the plug-in inside the editor whose framework object is `unknownHost`; the component the
// editor sees is registered with `singletonManager`. Both are used during the call only. Throws
// when the start fails, with everything it made undone.
std::unique_ptr<Module> CreateModuleUp(IACFUnknown* unknownHost, IACFSingletonManager* singletonManager);

}  // namespace Tamsel
