// The monitoring components' reports: displays.
#include "10-Module/ModuleImp.h"

namespace Tamsel {

void ModuleImp::DisplayManager_HandleDisplaysChanged() {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  // The display identifier is repaired against the new list, stored and written.
  Config config = CopyConfig();
  InstanceMutexLocked_SetConfig(&config);
}

}  // namespace Tamsel
