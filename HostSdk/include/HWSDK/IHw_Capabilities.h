// The device's answers to the editor's capability questions. Each overload answers whether the
// device knows the question; the value goes to the out argument.
#pragma once

#include "ACF/IACFString.h"
#include "HWSDK/HWSDKTypes.h"

inline constexpr acfUID IID_IHw_Capabilities = MakeAcfUID("e7ba5586-4cfa-4403-937c-c677576330a7");

namespace HWSDK {

class IHw_Capabilities : public IACFUnknown {
 public:
  virtual bool DetermineCapabilities(CapabilitiesBooleanType type, int* outValue) = 0;
  virtual bool DetermineCapabilities(CapabilitiesSInt32Type type, int* outValue) = 0;
  virtual bool DetermineCapabilities(CapabilitiesUInt32Type type, unsigned int* outValue) = 0;
  virtual bool DetermineCapabilities(CapabilitiesStringType type, IACFString** outValue) = 0;

 protected:
  ~IHw_Capabilities() = default;
};

}  // namespace HWSDK
