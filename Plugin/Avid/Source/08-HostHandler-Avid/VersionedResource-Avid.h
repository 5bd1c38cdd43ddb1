// One of the device's two versioned resources, "Driver" and "Firmware", as the editor lists them.
#pragma once

#include <atomic>
#include <cstdint>

#include "ACF/ACFPtr.h"
#include "ACF/IACFComponentFactory.h"
#include "ACF/IACFString.h"
#include "HWSDK/IHw_VersionedResource.h"

namespace Tamsel::Avid {

class VersionedResource final : public HWSDK::IHw_VersionedResource {
 public:
  enum class Kind : int32_t { Driver = 0, Firmware = 1 };

  // Holds one reference, the creator's. Makes its strings with `componentFactory`.
  VersionedResource(Kind kind, IACFComponentFactory* componentFactory);

  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  ACFRESULT GetResourceDescription(IACFString** outDescription, HWSDK::VersionedResourceType* outType) override;
  ACFRESULT GetStatus(HWSDK::VersionedResourceStatus* outStatus, IACFString** outMessage) override;
  ACFRESULT GetVersionInfo(IACFString** outVersion1, IACFString** outVersion2, IACFString** outVersion3) override;

 private:
  virtual ~VersionedResource();

  Kind _kind;
  std::atomic<int32_t> _refCount{1};
  ACFPtr<IACFString> _description;
  ACFPtr<IACFString> _version;
};

}  // namespace Tamsel::Avid
