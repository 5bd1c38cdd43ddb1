// The editor's cursor over the device's versioned resources. It reads the list through the device
// control's support face and keeps the device control alive while the editor holds it.
#pragma once

#include <atomic>
#include <cstdint>

#include "ACF/ACFPtr.h"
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

class VersionedResourceEnumerator final : public HWSDK::IHw_VersionedResourceEnumerator {
 public:
  // Holds one reference, the creator's, and one on `support`.
  explicit VersionedResourceEnumerator(VersionedResourceEnumeratorSupport* support);

  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  ACFRESULT GetVersionedResourceCount(uint32_t* outCount) override;
  ACFRESULT NextVersionedResource(HWSDK::IHw_VersionedResource** outResource) override;

 private:
  virtual ~VersionedResourceEnumerator();

  std::atomic<int32_t> _refCount{1};
  ACFPtr<VersionedResourceEnumeratorSupport> _support;
  int64_t _cursor = 0;
};

}  // namespace Tamsel::Avid
