/*
 * Plugs the device's video formats into the shared cursor, whose guarded bodies call back into the
 * two private overrides here.
 */
#include "08-HostHandler-Avid/VideoFormatEnumerator-Avid.h"

namespace Tamsel::Avid {

VideoFormatEnumerator::VideoFormatEnumerator(VideoFormatEnumeratorSupport* support) : ListEnumerator(support) {}

VideoFormatEnumerator::~VideoFormatEnumerator() = default;

ACFRESULT VideoFormatEnumerator::GetFormatCount(uint32_t* outCount) {
  return GuardedGetItemCount("Tamsel::Avid::VideoFormatEnumerator::GetFormatCount", outCount);
}

ACFRESULT VideoFormatEnumerator::NextFormat(HWSDK::IVideo_BasicFormat** outFormat) {
  return GuardedNextItem("Tamsel::Avid::VideoFormatEnumerator::NextFormat", outFormat);
}

// Asked again for every item, so the end of the reading follows the list's current length.
int64_t VideoFormatEnumerator::GetItemCount() { return GetSupport().GetVideoFormatCount(); }

ACFRESULT VideoFormatEnumerator::HandOutItemAt(int64_t index, HWSDK::IVideo_BasicFormat** outFormat) {
  HWSDK::IVideo_BasicFormat* format = GetSupport().GetVideoFormatAtIndex(index);
  // The support only lends the format, so the editor's reference is taken here.
  format->AddRef();
  *outFormat = format;
  return ACF_OK;
}

}  // namespace Tamsel::Avid
