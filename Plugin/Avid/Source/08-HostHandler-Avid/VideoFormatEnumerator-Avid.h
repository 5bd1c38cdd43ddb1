// The editor's cursor over the video formats the device offers (see ListEnumerator-Avid.h).
#pragma once

#include <cstdint>

#include "08-HostHandler-Avid/ListEnumerator-Avid.h"
#include "HWSDK/IVideo_FormatEnumerator.h"

namespace Tamsel::Avid {

// The device control's face for the enumerator.
class VideoFormatEnumeratorSupport : public IACFUnknown {
 public:
  virtual int64_t GetVideoFormatCount() = 0;
  // Without a new reference; an index outside the list is out of range.
  virtual HWSDK::IVideo_BasicFormat* GetVideoFormatAtIndex(int64_t index) = 0;

 protected:
  ~VideoFormatEnumeratorSupport() = default;
};

class VideoFormatEnumerator final
    : public ListEnumerator<HWSDK::IVideo_FormatEnumerator, IID_IVideo_FormatEnumerator, VideoFormatEnumeratorSupport,
                            HWSDK::IVideo_BasicFormat> {
 public:
  explicit VideoFormatEnumerator(VideoFormatEnumeratorSupport* support);

  ACFRESULT GetFormatCount(uint32_t* outCount) override;
  ACFRESULT NextFormat(HWSDK::IVideo_BasicFormat** outFormat) override;

 private:
  ~VideoFormatEnumerator() override;

  int64_t GetItemCount() override;
  ACFRESULT HandOutItemAt(int64_t index, HWSDK::IVideo_BasicFormat** outFormat) override;
};

}  // namespace Tamsel::Avid
