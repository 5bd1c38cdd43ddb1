// Whether and when the editor holds the device for itself.
#pragma once

#include "ACF/IACFUnknown.h"

inline constexpr acfUID IID_IHw_Sharing = MakeAcfUID("3d0805c6-98aa-4a4a-9377-51dc04862605");

namespace HWSDK {

class IHw_Sharing : public IACFUnknown {
 public:
  virtual bool CanHardwareBeShared() = 0;
  virtual ACFRESULT AcquireHardware() = 0;
  virtual ACFRESULT ReleaseHardware() = 0;

 protected:
  ~IHw_Sharing() = default;
};

}  // namespace HWSDK
