// The editor's registry of singleton components. The host's IACFUnknown answers it for
// IID_IACFSingletonManager; the plug-in registers its one component there at start-up.
#pragma once

#include "ACF/IACFUnknown.h"

inline constexpr acfUID IID_IACFSingletonManager = MakeAcfUID("0a532469-845d-43a2-abcd-eeccbd380133");

class IACFSingletonManager : public IACFUnknown {
 public:
  // Registers `singleton` as the one instance of component `componentId` of class `classId`. The
  // manager takes its own reference and keeps it until the framework lets the plug-in go.
  virtual ACFRESULT RegisterSingleton(const acfUID& componentId, const acfUID& classId, IACFUnknown* singleton) = 0;

 protected:
  ~IACFSingletonManager() = default;
};
