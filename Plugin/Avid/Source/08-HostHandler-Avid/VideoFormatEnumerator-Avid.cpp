#include "08-HostHandler-Avid/VideoFormatEnumerator-Avid.h"

#include "01-Base1/Check.h"
#include "08-HostHandler-Avid/HostCall-Avid.h"
#include "ACF/ACFInterlocked.h"

namespace Tamsel::Avid {

VideoFormatEnumerator::VideoFormatEnumerator(VideoFormatEnumeratorSupport* support) : _support(support) {
  Check(!_support.isNull());
}

VideoFormatEnumerator::~VideoFormatEnumerator() = default;

ACFRESULT VideoFormatEnumerator::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (iid == IID_IVideo_FormatEnumerator) {
    AddRef();
    *outInterface = static_cast<HWSDK::IVideo_FormatEnumerator*>(this);
    return ACF_OK;
  }
  return ACF_E_NOINTERFACE;
}

uint32_t VideoFormatEnumerator::AddRef() { return static_cast<uint32_t>(ACFInterlockedIncrement(_refCount)); }

uint32_t VideoFormatEnumerator::Release() {
  int32_t refCount = ACFInterlockedDecrement(_refCount);
  if (refCount == 0) delete this;
  return static_cast<uint32_t>(refCount);
}

ACFRESULT VideoFormatEnumerator::GetFormatCount(uint32_t* outCount) {
  return GuardHostCall("Tamsel::Avid::VideoFormatEnumerator::GetFormatCount", [&] {
    if (outCount == nullptr) return ACF_E_POINTER;
    *outCount = static_cast<uint32_t>(_support->GetVideoFormatCount());
    return ACF_OK;
  });
}

ACFRESULT VideoFormatEnumerator::NextFormat(HWSDK::IVideo_BasicFormat** outFormat) {
  return GuardHostCall("Tamsel::Avid::VideoFormatEnumerator::NextFormat", [&] {
    if (outFormat == nullptr) {
      _cursor = 0;
      return ACF_OK;
    }
    if (_cursor >= _support->GetVideoFormatCount()) return ACF_E_UNEXPECTED;
    HWSDK::IVideo_BasicFormat* format = _support->GetVideoFormatAtIndex(_cursor);
    ++_cursor;
    format->AddRef();
    *outFormat = format;
    return ACF_OK;
  });
}

}  // namespace Tamsel::Avid
