/*
 * Plugs the device's versioned resources into the shared cursor: the public methods pass their
 * name and out pointer to the guarded bodies of the base, which call back into the two private
 * overrides for the count and the item.
 */
#include "08-HostHandler-Avid/VersionedResourceEnumerator-Avid.h"

#include "08-HostHandler-Avid/VersionedResource-Avid.h"

namespace Tamsel::Avid {

VersionedResourceEnumerator::VersionedResourceEnumerator(VersionedResourceEnumeratorSupport* support)
    : ListEnumerator(support) {}

VersionedResourceEnumerator::~VersionedResourceEnumerator() = default;

ACFRESULT VersionedResourceEnumerator::GetVersionedResourceCount(uint32_t* outCount) {
  return GuardedGetItemCount("Tamsel::Avid::VersionedResourceEnumerator::GetVersionedResourceCount", outCount);
}

ACFRESULT VersionedResourceEnumerator::NextVersionedResource(HWSDK::IHw_VersionedResource** outResource) {
  return GuardedNextItem("Tamsel::Avid::VersionedResourceEnumerator::NextVersionedResource", outResource);
}

int64_t VersionedResourceEnumerator::GetItemCount() { return GetSupport().GetVersionedResourceCount(); }

ACFRESULT VersionedResourceEnumerator::HandOutItemAt(int64_t index, HWSDK::IHw_VersionedResource** outResource) {
  VersionedResource* resource = GetSupport().GetVersionedResourceAtIndex(index);
  // The support lends its pointer without a reference; QueryInterface adds the one that the editor
  // must release.
  return resource->QueryInterface(IID_IHw_VersionedResource, reinterpret_cast<void**>(outResource));
}

}  // namespace Tamsel::Avid
