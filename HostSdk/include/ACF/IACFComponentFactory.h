// The editor's factory of framework objects. The host's IACFUnknown answers it for
// IID_IACFComponentFactory; the plug-in makes strings, video formats, time-of-frame parameters,
// the hardware-instance container and its definitions through it.
#pragma once

#include "ACF/IACFUnknown.h"

inline constexpr acfUID IID_IACFComponentFactory = MakeAcfUID("cf874258-d34f-41ba-9536-7dc967419f1e");

class IACFComponentFactory : public IACFUnknown {
 public:
  // Makes the component `componentId` and answers its face `iid` in `*outInterface` (a reference
  // for the caller). `outerUnknown` is the controlling object when aggregating; the plug-in always
  // passes null. Unknown components answer ACF_CLASS_E_CLASSNOTAVAILABLE.
  virtual ACFRESULT CreateInstance(const acfUID& componentId, IACFUnknown* outerUnknown, const acfUID& iid,
                                   void** outInterface) = 0;

 protected:
  ~IACFComponentFactory() = default;
};
