// The face of the editor's hardware-instance container through which a plug-in adds its instances.
#pragma once

#include "ACF/IACFUnknown.h"

inline constexpr acfUID IID_IHw_InstanceAddition = MakeAcfUID("19f4113a-9289-4c37-ab1d-7f2f6d51db82");

namespace HWcommon {

class IHw_InstanceAddition : public IACFUnknown {
 public:
  // Adds an instance of `familyName`/`modelName` served by the bundle `fileName` through its
  // component `componentId`. `reserved` is 0.
  virtual ACFRESULT AddHwInstance(const char* familyName, const char* modelName, const char* fileName,
                                  int32_t reserved, const acfUID& componentId) = 0;

 protected:
  ~IHw_InstanceAddition() = default;
};

}  // namespace HWcommon
