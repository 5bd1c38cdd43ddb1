// The editor's component factory. Makes strings, video formats, time-of-frame parameters and the
// two definitions new each time, and hands out the host's one instance container. Tests can make
// creation of a component fail, or succeed without an object.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "ACF/IACFComponentFactory.h"
#include "FakeHost/FakeHwInstanceContainer.h"
#include "FakeHost/FakeObject.h"

namespace Tamsel::FakeHost {

class FakeComponentFactory final : public FakeObject, public IACFComponentFactory {
 public:
  FakeComponentFactory();

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  // Unknown components: ACF_CLASS_E_CLASSNOTAVAILABLE; an outer object: ACF_E_INVALIDARG (the fakes
  // are not aggregated); a face the component lacks: ACF_E_NOINTERFACE.
  ACFRESULT CreateInstance(const acfUID& componentId, IACFUnknown* outerUnknown, const acfUID& iid,
                           void** outInterface) override;

  // From now on creating `componentId` answers `result` and makes nothing; with a success code the
  // out pointer stays null (a success without an object).
  void OverrideCreation(const acfUID& componentId, ACFRESULT result);
  void ClearOverrides();
  // Successful creations of `componentId` so far.
  int CreatedCount(const acfUID& componentId) const;

  FakeHwInstanceContainer& InstanceContainer() const { return *_instanceContainer.get(); }

 private:
  ACFPtr<FakeHwInstanceContainer> _instanceContainer;
  mutable std::mutex _mutex;
  std::vector<std::pair<acfUID, ACFRESULT>> _overrides;
  std::vector<std::pair<acfUID, int>> _createdCounts;
};

}  // namespace Tamsel::FakeHost
