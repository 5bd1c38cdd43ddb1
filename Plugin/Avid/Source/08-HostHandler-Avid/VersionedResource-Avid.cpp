/*
 * Answers the editor's questions about one resource from two strings that the constructor makes
 * once through the component factory. Each string handed out is a fresh copy, so the editor never
 * shares the object's own. The methods run inside GuardHostCall, and their optional out pointers
 * may be null.
 */
#include "08-HostHandler-Avid/VersionedResource-Avid.h"

#include <string_view>

#include "01-Base1/Check.h"
#include "01-Base1/MiscFuncs-Avid.h"
#include "08-HostHandler-Avid/HostCall-Avid.h"

namespace Tamsel::Avid {

namespace {

constexpr std::string_view kVersion = "1.1.9";

// The caller's own copy of `text`; a copy that fails is a broken host string.
void CopyStringInto(IACFString* text, IACFString** outCopy) {
  ACFRESULT result = text->Copy(kACFStringEncoding_UTF8, outCopy);
  Check(ACFSUCCEEDED(result));
}

}  // namespace

VersionedResource::VersionedResource(Kind kind, IACFComponentFactory* componentFactory) : _kind(kind) {
  Check(componentFactory);
  // Both kinds carry the same version text; only the description and the reported type tell them
  // apart.
  _description = MakeACFStringFromUtf8StdStringView(kind == Kind::Driver ? "Driver" : "Firmware", componentFactory);
  _version = MakeACFStringFromUtf8StdStringView(kVersion, componentFactory);
}

// Private in the class, so an object has to be made with new and ends through its last Release.
VersionedResource::~VersionedResource() = default;

ACFRESULT VersionedResource::GetResourceDescription(IACFString** outDescription,
                                                    HWSDK::VersionedResourceType* outType) {
  return GuardHostCall("Tamsel::Avid::VersionedResource::GetResourceDescription", [&] {
    if (outDescription != nullptr) CopyStringInto(_description.get(), outDescription);
    if (outType != nullptr) {
      *outType = _kind == Kind::Driver ? HWSDK::VersionedResourceType::Driver : HWSDK::VersionedResourceType::Firmware;
    }
    return ACF_OK;
  });
}

ACFRESULT VersionedResource::GetStatus(HWSDK::VersionedResourceStatus* outStatus, IACFString** outMessage) {
  return GuardHostCall("Tamsel::Avid::VersionedResource::GetStatus", [&] {
    // The status is the one required result here; it is a constant, whatever the kind.
    if (outStatus == nullptr) return ACF_E_POINTER;
    *outStatus = static_cast<HWSDK::VersionedResourceStatus>(2);
    // There is no message to give, and the null tells the caller that there is no string to
    // release.
    if (outMessage != nullptr) *outMessage = nullptr;
    return ACF_OK;
  });
}

ACFRESULT VersionedResource::GetVersionInfo(IACFString** outVersion1, IACFString** outVersion2,
                                            IACFString** outVersion3) {
  return GuardHostCall("Tamsel::Avid::VersionedResource::GetVersionInfo", [&] {
    // A caller that passes all three pointers gets three separate copies of the same text; null
    // ones are skipped.
    for (IACFString** outVersion : {outVersion1, outVersion2, outVersion3}) {
      if (outVersion != nullptr) CopyStringInto(_version.get(), outVersion);
    }
    return ACF_OK;
  });
}

}  // namespace Tamsel::Avid
