// One of the device's two versioned resources, "Driver" and "Firmware", as the editor lists them.
#pragma once

#include <cstdint>

#include "08-HostHandler-Avid/SingleInterfaceObject-Avid.h"
#include "ACF/ACFPtr.h"
#include "ACF/IACFComponentFactory.h"
#include "ACF/IACFString.h"
#include "HWSDK/IHw_VersionedResource.h"

namespace Tamsel::Avid {

class VersionedResource final : public SingleInterfaceObject<HWSDK::IHw_VersionedResource, IID_IHw_VersionedResource> {
 public:
  enum class Kind : int32_t { Driver = 0, Firmware = 1 };

  // Holds one reference, the creator's. Makes its strings with `componentFactory`.
  VersionedResource(Kind kind, IACFComponentFactory* componentFactory);

  ACFRESULT GetResourceDescription(IACFString** outDescription, HWSDK::VersionedResourceType* outType) override;
  ACFRESULT GetStatus(HWSDK::VersionedResourceStatus* outStatus, IACFString** outMessage) override;
  ACFRESULT GetVersionInfo(IACFString** outVersion1, IACFString** outVersion2, IACFString** outVersion3) override;

 private:
  ~VersionedResource() override;

  Kind _kind;
  ACFPtr<IACFString> _description;
  ACFPtr<IACFString> _version;
};

}  // namespace Tamsel::Avid
