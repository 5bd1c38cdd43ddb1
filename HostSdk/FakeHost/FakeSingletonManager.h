// The editor's singleton manager. Keeps every registered singleton (one reference each) until
// ReleaseAll, as the editor does until it lets the plug-in go.
#pragma once

#include <mutex>
#include <vector>

#include "ACF/IACFSingletonManager.h"
#include "FakeHost/FakeObject.h"

namespace Tamsel::FakeHost {

class FakeSingletonManager final : public FakeObject, public IACFSingletonManager {
 public:
  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  // Registering a component id again replaces (and releases) the earlier singleton.
  ACFRESULT RegisterSingleton(const acfUID& componentId, const acfUID& classId, IACFUnknown* singleton) override;

  // From now on RegisterSingleton answers `result`; a failure keeps nothing.
  void SetRegisterResult(ACFRESULT result);
  int RegisterCallCount() const;
  // The face `iid` of the singleton of `componentId`; ACF_E_FAIL when there is none.
  ACFRESULT GetSingleton(const acfUID& componentId, const acfUID& iid, void** outInterface) const;
  // The class id the singleton was registered with (all zero when there is none).
  acfUID ClassIdOf(const acfUID& componentId) const;
  int SingletonCount() const;
  // Lets go of every singleton (outside the manager's lock: their destruction may call back).
  void ReleaseAll();

 private:
  struct Entry {
    acfUID componentId;
    acfUID classId;
    ACFPtr<IACFUnknown> singleton;
  };

  mutable std::mutex _mutex;
  std::vector<Entry> _entries;
  ACFRESULT _registerResult = ACF_OK;
  int _registerCallCount = 0;
};

}  // namespace Tamsel::FakeHost
