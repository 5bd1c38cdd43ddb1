// The editor's container of hardware instances (ACFCompID_HwInstanceContainer, made with the host's
// factory as IID_IHw_InstanceEnumeration). Plug-ins add their instances through its
// IHw_InstanceAddition face; the editor selects one.
#pragma once

#include "ACF/IACFUnknown.h"
#include "HWcommon/IHw_Instance.h"

inline constexpr acfUID IID_IHw_InstanceEnumeration = MakeAcfUID("790b47ce-0d99-4df3-8ff9-2762528ffb8f");
inline constexpr acfUID ACFCompID_HwInstanceContainer = MakeAcfUID("411c3476-c614-43b9-9d6d-a90c67103e64");

namespace HWcommon {

class IHw_InstanceEnumeration : public IACFUnknown {
 public:
  virtual ACFRESULT GetNumHwInstances(uint32_t* outCount) = 0;
  // ACF_E_INVALIDARG for an index past the last instance.
  virtual ACFRESULT GetHwInstance(uint32_t index, IHw_Instance** outInstance) = 0;
  // `instance` must be one of the container's; null clears the selection.
  virtual ACFRESULT SelectHwInstance(IHw_Instance* instance) = 0;
  // Null in `*outInstance` (and ACF_OK) when nothing is selected.
  virtual ACFRESULT GetSelectedHwInstance(IHw_Instance** outInstance) = 0;
  virtual ACFRESULT IsHwInstanceSelected(IHw_Instance* instance, bool* outSelected) = 0;

 protected:
  ~IHw_InstanceEnumeration() = default;
};

}  // namespace HWcommon
