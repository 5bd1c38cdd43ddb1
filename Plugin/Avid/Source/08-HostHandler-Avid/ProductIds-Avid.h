// The identifiers of this product that the editor's framework sees. Their values are build
// settings; the same component and class id serve the component definition, the hardware instance
// and the singleton registration.
#pragma once

#include "ACF/ACFTypes.h"
#include "BuildSettings.h"

namespace Tamsel {

inline constexpr acfUID MID_OpenIO_Tamsel = MakeAcfUID(BuildSettings::kModuleUid);
inline constexpr acfUID ACFVendorID_OpenIO_Tamsel = MakeAcfUID(BuildSettings::kVendorUid);
inline constexpr acfUID ACFCompID_OpenIO_Tamsel_Component = MakeAcfUID(BuildSettings::kComponentUid);
inline constexpr acfUID CLSID_OpenIO_Tamsel_Component = MakeAcfUID(BuildSettings::kComponentClsid);

}  // namespace Tamsel
