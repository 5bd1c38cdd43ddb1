// The editor's cursor over the device's versioned resources.
#pragma once

#include "HWSDK/IHw_VersionedResource.h"

inline constexpr acfUID IID_IHw_VersionedResourceEnumerator = MakeAcfUID("742135dc-36c3-484f-8029-427044b04ebc");

namespace HWSDK {

class IHw_VersionedResourceEnumerator : public IACFUnknown {
 public:
  virtual ACFRESULT GetVersionedResourceCount(uint32_t* outCount) = 0;
  // The resource at the cursor, then the cursor moves on; a failure past the last one. A null out
  // pointer sets the cursor back to the first resource.
  virtual ACFRESULT NextVersionedResource(IHw_VersionedResource** outResource) = 0;

 protected:
  ~IHw_VersionedResourceEnumerator() = default;
};

}  // namespace HWSDK
