// The editor's cursor over the device's versioned resources (see ListEnumerator-Avid.h).
#pragma once

#include <cstdint>

#include "08-HostHandler-Avid/ListEnumerator-Avid.h"
#include "HWSDK/IHw_VersionedResourceEnumerator.h"

namespace Tamsel::Avid {

class VersionedResource;

// The device control's face for the enumerator.
class VersionedResourceEnumeratorSupport : public IACFUnknown {
 public:
  virtual int64_t GetVersionedResourceCount() = 0;
  // Without a new reference; an index outside the list is out of range.
  virtual VersionedResource* GetVersionedResourceAtIndex(int64_t index) = 0;

 protected:
  ~VersionedResourceEnumeratorSupport() = default;
};

class VersionedResourceEnumerator final
    : public ListEnumerator<HWSDK::IHw_VersionedResourceEnumerator, IID_IHw_VersionedResourceEnumerator,
                            VersionedResourceEnumeratorSupport, HWSDK::IHw_VersionedResource> {
 public:
  explicit VersionedResourceEnumerator(VersionedResourceEnumeratorSupport* support);

  ACFRESULT GetVersionedResourceCount(uint32_t* outCount) override;
  ACFRESULT NextVersionedResource(HWSDK::IHw_VersionedResource** outResource) override;

 private:
  ~VersionedResourceEnumerator() override;

  int64_t GetItemCount() override;
  ACFRESULT HandOutItemAt(int64_t index, HWSDK::IHw_VersionedResource** outResource) override;
};

}  // namespace Tamsel::Avid
