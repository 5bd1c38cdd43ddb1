// The face of the plug-in's component through which the editor sets the device up and gets its
// control.
#pragma once

#include "ACF/IACFUnknown.h"
#include "HWSDK/IErrLog.h"
#include "HWSDK/IHw_Control.h"

inline constexpr acfUID IID_IPlugin_Setup = MakeAcfUID("da9dc09a-710c-4fc8-ba1b-adcdaf02d4a3");

namespace HWSDK {

class IPlugin_Setup : public IACFUnknown {
 public:
  // Hands over the editor's error log; the device registers its hardware instances.
  virtual ACFRESULT Construct(IErrLog* errLog) = 0;
  // The control of the selected hardware instance; a reference for the caller.
  virtual ACFRESULT GetHwControl(IHw_Control** outControl) = 0;
  virtual ACFRESULT Disconnect() = 0;

 protected:
  ~IPlugin_Setup() = default;
};

}  // namespace HWSDK
