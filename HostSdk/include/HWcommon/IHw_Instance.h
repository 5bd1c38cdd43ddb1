// One hardware instance the editor knows of: a device family and model that a plug-in registered.
#pragma once

#include "ACF/IACFUnknown.h"

inline constexpr acfUID IID_IHw_Instance = MakeAcfUID("f9dbc499-3bfe-46c8-91b3-cf0961af6047");

namespace HWcommon {

class IHw_Instance : public IACFUnknown {
 public:
  // NUL-terminated UTF-8, valid while the instance lives.
  virtual const char* GetFamilyName() = 0;
  virtual const char* GetModelName() = 0;

 protected:
  ~IHw_Instance() = default;
};

}  // namespace HWcommon
