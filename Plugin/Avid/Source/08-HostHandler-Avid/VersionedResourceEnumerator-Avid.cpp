#include "08-HostHandler-Avid/VersionedResourceEnumerator-Avid.h"

#include "01-Base1/Check.h"
#include "08-HostHandler-Avid/HostCall-Avid.h"
#include "08-HostHandler-Avid/VersionedResource-Avid.h"
#include "ACF/ACFInterlocked.h"

namespace Tamsel::Avid {

VersionedResourceEnumerator::VersionedResourceEnumerator(VersionedResourceEnumeratorSupport* support)
    : _support(support) {
  Check(!_support.isNull());
}

VersionedResourceEnumerator::~VersionedResourceEnumerator() = default;

ACFRESULT VersionedResourceEnumerator::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (iid == IID_IHw_VersionedResourceEnumerator) {
    AddRef();
    *outInterface = static_cast<HWSDK::IHw_VersionedResourceEnumerator*>(this);
    return ACF_OK;
  }
  return ACF_E_NOINTERFACE;
}

uint32_t VersionedResourceEnumerator::AddRef() { return static_cast<uint32_t>(ACFInterlockedIncrement(_refCount)); }

uint32_t VersionedResourceEnumerator::Release() {
  int32_t refCount = ACFInterlockedDecrement(_refCount);
  if (refCount == 0) delete this;
  return static_cast<uint32_t>(refCount);
}

ACFRESULT VersionedResourceEnumerator::GetVersionedResourceCount(uint32_t* outCount) {
  return GuardHostCall("Tamsel::Avid::VersionedResourceEnumerator::GetVersionedResourceCount", [&] {
    if (outCount == nullptr) return ACF_E_POINTER;
    *outCount = static_cast<uint32_t>(_support->GetVersionedResourceCount());
    return ACF_OK;
  });
}

ACFRESULT VersionedResourceEnumerator::NextVersionedResource(HWSDK::IHw_VersionedResource** outResource) {
  return GuardHostCall("Tamsel::Avid::VersionedResourceEnumerator::NextVersionedResource", [&] {
    if (outResource == nullptr) {
      _cursor = 0;
      return ACF_OK;
    }
    if (_cursor >= _support->GetVersionedResourceCount()) return ACF_E_UNEXPECTED;
    VersionedResource* resource = _support->GetVersionedResourceAtIndex(_cursor);
    ++_cursor;
    return resource->QueryInterface(IID_IHw_VersionedResource, reinterpret_cast<void**>(outResource));
  });
}

}  // namespace Tamsel::Avid
