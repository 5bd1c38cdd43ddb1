// A driver or firmware part of the device, with its version, as the editor lists them.
#pragma once

#include "ACF/IACFString.h"
#include "HWSDK/HWSDKTypes.h"

inline constexpr acfUID IID_IHw_VersionedResource = MakeAcfUID("ae1c53db-90b2-4618-ab3f-cc1dabf3198c");

namespace HWSDK {

class IHw_VersionedResource : public IACFUnknown {
 public:
  // Every out pointer may be null (not asked for). Strings belong to the caller.
  virtual ACFRESULT GetResourceDescription(IACFString** outDescription, VersionedResourceType* outType) = 0;
  virtual ACFRESULT GetStatus(VersionedResourceStatus* outStatus, IACFString** outMessage) = 0;
  virtual ACFRESULT GetVersionInfo(IACFString** outVersion1, IACFString** outVersion2, IACFString** outVersion3) = 0;

 protected:
  ~IHw_VersionedResource() = default;
};

}  // namespace HWSDK
