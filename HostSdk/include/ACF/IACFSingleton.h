// The face through which the editor starts and ends a singleton component.
#pragma once

#include "ACF/IACFUnknown.h"

inline constexpr acfUID IID_IACFSingleton = MakeAcfUID("33254712-2a2e-4b2b-9d4c-157d246480bb");

class IACFSingleton : public IACFUnknown {
 public:
  // The component's state as it chooses to report it (the plug-in's: 0 made, 2 started, 4 ended).
  virtual int32_t GetStatus() = 0;
  virtual ACFRESULT Init() = 0;
  virtual ACFRESULT Term() = 0;

 protected:
  ~IACFSingleton() = default;
};
