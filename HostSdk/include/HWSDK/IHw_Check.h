// The device's self-description for the editor's system check.
#pragma once

#include "ACF/IACFString.h"
#include "HWSDK/HWSDKTypes.h"
#include "HWSDK/IHw_VersionedResourceEnumerator.h"

inline constexpr acfUID IID_IHw_Check = MakeAcfUID("769ea9db-433f-475a-adeb-92dd7f5c0127");

namespace HWSDK {

class IHw_Check : public IACFUnknown {
 public:
  virtual ACFRESULT EnumVersionedResources(IHw_VersionedResourceEnumerator** outEnumerator) = 0;
  // `outMessage` may receive a text for the user; it may be left untouched.
  virtual ACFRESULT SystemCheck(SystemStatus* outStatus, IACFString** outMessage) = 0;

 protected:
  ~IHw_Check() = default;
};

}  // namespace HWSDK
