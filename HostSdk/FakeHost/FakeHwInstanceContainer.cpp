/*
 * Keeps a list of hardware instances and at most one selection, which has to come from that list.
 * A mutex guards the list, the selection and the settings for adding, and the public calls that
 * touch them take it for their whole duration, except SelectInstanceAt, which chains two locked
 * calls. Instances are told apart by address and not by name, so two with equal names remain
 * distinct. Pointers handed out carry their own reference and stay valid after Clear.
 */
#include "FakeHost/FakeHwInstanceContainer.h"

#include <algorithm>

namespace Tamsel::FakeHost {

FakeHwInstance::FakeHwInstance(std::string familyName, std::string modelName, std::string fileName,
                               int32_t reserved, acfUID componentId)
    : _familyName(std::move(familyName)),
      _modelName(std::move(modelName)),
      _fileName(std::move(fileName)),
      _reserved(reserved),
      _componentId(componentId) {}

ACFRESULT FakeHwInstance::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(iid, outInterface,
                              {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)},
                               {IID_IHw_Instance, static_cast<HWcommon::IHw_Instance*>(this)}});
}

// Both base interfaces lead to IACFUnknown, so the cast names one of them. Always taking the same
// path gives every IACFUnknown query the same address, which COM-style identity comparison relies
// on.
ACFRESULT FakeHwInstanceContainer::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(
      iid, outInterface,
      {{IID_IACFUnknown, static_cast<IACFUnknown*>(static_cast<HWcommon::IHw_InstanceEnumeration*>(this))},
       {IID_IHw_InstanceEnumeration, static_cast<HWcommon::IHw_InstanceEnumeration*>(this)},
       {IID_IHw_InstanceAddition, static_cast<HWcommon::IHw_InstanceAddition*>(this)}});
}

ACFRESULT FakeHwInstanceContainer::GetNumHwInstances(uint32_t* outCount) {
  if (outCount == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  *outCount = static_cast<uint32_t>(_instances.size());
  return ACF_OK;
}

// The temporary pointer takes a reference and detach passes it to the caller, who must release it.
// On a bad index the caller gets null.
ACFRESULT FakeHwInstanceContainer::GetHwInstance(uint32_t index, HWcommon::IHw_Instance** outInstance) {
  if (outInstance == nullptr) return ACF_E_POINTER;
  *outInstance = nullptr;
  std::lock_guard lock(_mutex);
  if (index >= _instances.size()) return ACF_E_INVALIDARG;
  *outInstance = ACFPtr<HWcommon::IHw_Instance>(_instances[index]).detach();
  return ACF_OK;
}

ACFRESULT FakeHwInstanceContainer::SelectHwInstance(HWcommon::IHw_Instance* instance) {
  std::lock_guard lock(_mutex);
  // Null is a valid argument and clears the selection.
  if (instance == nullptr) {
    _selected = nullptr;
    return ACF_OK;
  }
  auto found = std::find_if(_instances.begin(), _instances.end(), [instance](const ACFPtr<FakeHwInstance>& own) {
    return static_cast<HWcommon::IHw_Instance*>(own.get()) == instance;
  });
  if (found == _instances.end()) return ACF_E_INVALIDARG;
  _selected = *found;
  return ACF_OK;
}

ACFRESULT FakeHwInstanceContainer::GetSelectedHwInstance(HWcommon::IHw_Instance** outInstance) {
  if (outInstance == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  *outInstance = ACFPtr<HWcommon::IHw_Instance>(_selected).detach();
  return ACF_OK;
}

// The null test matters when nothing is selected: without it a null instance would equal the empty
// selection and be reported as selected.
ACFRESULT FakeHwInstanceContainer::IsHwInstanceSelected(HWcommon::IHw_Instance* instance, bool* outSelected) {
  if (outSelected == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  *outSelected = instance != nullptr && static_cast<HWcommon::IHw_Instance*>(_selected.get()) == instance;
  return ACF_OK;
}

ACFRESULT FakeHwInstanceContainer::AddHwInstance(const char* familyName, const char* modelName,
                                                 const char* fileName, int32_t reserved,
                                                 const acfUID& componentId) {
  std::lock_guard lock(_mutex);
  // Counted before any check, so refused calls show up in AddCallCount too.
  ++_addCallCount;
  if (ACFFAILED(_addResult)) return _addResult;
  if (familyName == nullptr || modelName == nullptr || fileName == nullptr) return ACF_E_POINTER;
  _instances.push_back(MakeFake<FakeHwInstance>(familyName, modelName, fileName, reserved, componentId));
  // Passes on the configured result instead of plain ACF_OK, so a success code other than ACF_OK
  // reaches the caller as well.
  return _addResult;
}

void FakeHwInstanceContainer::SetAddResult(ACFRESULT result) {
  std::lock_guard lock(_mutex);
  _addResult = result;
}

int FakeHwInstanceContainer::AddCallCount() const {
  std::lock_guard lock(_mutex);
  return _addCallCount;
}

std::vector<ACFPtr<FakeHwInstance>> FakeHwInstanceContainer::Instances() const {
  std::lock_guard lock(_mutex);
  return _instances;
}

// Takes no lock itself, since both calls lock the non-recursive mutex. If Clear runs between them,
// the selection answers ACF_E_INVALIDARG.
ACFRESULT FakeHwInstanceContainer::SelectInstanceAt(uint32_t index) {
  ACFPtr<HWcommon::IHw_Instance> instance;
  ACFRESULT result = GetHwInstance(index, instance.outArg());
  return ACFSUCCEEDED(result) ? SelectHwInstance(instance.get()) : result;
}

void FakeHwInstanceContainer::Clear() {
  // Declared before the lock and so destroyed after it is released: the last references go away
  // without the mutex held.
  std::vector<ACFPtr<FakeHwInstance>> instances;
  ACFPtr<FakeHwInstance> selected;
  std::lock_guard lock(_mutex);
  instances.swap(_instances);
  selected = std::move(_selected);
}

}  // namespace Tamsel::FakeHost
