/*
 * Answers creation requests by component id: a test's overrides come first, then the known
 * components, and successes are counted. The instance container is made once in the constructor
 * and queried again for each request, while the other components are made anew. The mutex guards
 * only the override and count lists and is not held while an object is made or queried.
 */
#include "FakeHost/FakeComponentFactory.h"

#include <algorithm>

#include "FakeHost/FakeDefinitions.h"
#include "FakeHost/FakeString.h"
#include "FakeHost/FakeTofCallbackParams.h"
#include "FakeHost/FakeVideoFormat.h"
#include "HWSDK/INotifyParams_TOFCallback.h"
#include "HWSDK/IVideo_BasicFormat.h"

namespace Tamsel::FakeHost {
namespace {

// Answers the new object's face `iid`; the creation reference goes with `object`.
template <typename T>
ACFRESULT AnswerNew(ACFPtr<T> object, const acfUID& iid, void** outInterface) {
  // On success the caller is left with the reference the query added. If the component lacks the
  // face, the new object goes away when `object` does.
  return object->QueryInterface(iid, outInterface);
}

}  // namespace

FakeComponentFactory::FakeComponentFactory() : _instanceContainer(MakeFake<FakeHwInstanceContainer>()) {}

ACFRESULT FakeComponentFactory::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(iid, outInterface,
                              {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)},
                               {IID_IACFComponentFactory, static_cast<IACFComponentFactory*>(this)}});
}

ACFRESULT FakeComponentFactory::CreateInstance(const acfUID& componentId, IACFUnknown* outerUnknown,
                                               const acfUID& iid, void** outInterface) {
  // This check has to precede the clearing below, which makes the failures that follow leave a
  // null pointer.
  if (outInterface == nullptr) return ACF_E_POINTER;
  *outInterface = nullptr;
  if (outerUnknown != nullptr) return ACF_E_INVALIDARG;
  {
    // The block releases the mutex before creation. It is not recursive, so still holding it at
    // the count below would deadlock.
    std::lock_guard lock(_mutex);
    auto overridden = std::find_if(_overrides.begin(), _overrides.end(),
                                   [&](const auto& entry) { return entry.first == componentId; });
    // Returning here skips the count, so an override with a success code does not show up in
    // CreatedCount.
    if (overridden != _overrides.end()) return overridden->second;
  }

  ACFRESULT result = ACF_CLASS_E_CLASSNOTAVAILABLE;
  if (componentId == ACFCompID_HwInstanceContainer) {
    result = _instanceContainer->QueryInterface(iid, outInterface);
  } else if (componentId == ACFCompID_HWSDKVideoFormat) {
    result = AnswerNew(MakeFake<FakeVideoFormat>(), iid, outInterface);
  } else if (componentId == ACFCompID_NotifyParams_TOFCallback) {
    result = AnswerNew(MakeFake<FakeTofCallbackParams>(), iid, outInterface);
  } else if (componentId == ACFCompID_ACFString) {
    result = AnswerNew(MakeFake<FakeString>(), iid, outInterface);
  } else if (componentId == ACFCompID_PluginDefinition) {
    result = AnswerNew(MakeFake<FakePluginDefinition>(), iid, outInterface);
  } else if (componentId == ACFCompID_ComponentDefinition) {
    result = AnswerNew(MakeFake<FakeComponentDefinition>(), iid, outInterface);
  }
  // A known component asked for a face it lacks is not counted. The container counts once per
  // successful request, so two requests give 2 although there is one object.
  if (ACFSUCCEEDED(result)) {
    std::lock_guard lock(_mutex);
    auto counted = std::find_if(_createdCounts.begin(), _createdCounts.end(),
                                [&](const auto& entry) { return entry.first == componentId; });
    if (counted != _createdCounts.end()) {
      ++counted->second;
    } else {
      _createdCounts.emplace_back(componentId, 1);
    }
  }
  return result;
}

void FakeComponentFactory::OverrideCreation(const acfUID& componentId, ACFRESULT result) {
  std::lock_guard lock(_mutex);
  // Any earlier entry has to go first: the lookup takes the first match, so an old result would
  // hide the new one.
  std::erase_if(_overrides, [&](const auto& entry) { return entry.first == componentId; });
  _overrides.emplace_back(componentId, result);
}

void FakeComponentFactory::ClearOverrides() {
  std::lock_guard lock(_mutex);
  _overrides.clear();
}

int FakeComponentFactory::CreatedCount(const acfUID& componentId) const {
  std::lock_guard lock(_mutex);
  for (const auto& [id, count] : _createdCounts) {
    if (id == componentId) return count;
  }
  return 0;
}

}  // namespace Tamsel::FakeHost
