// The editor's cursor over the video formats the device offers. It reads the list through the
// device control's support face and keeps the device control alive while the editor holds it.
#pragma once

#include <atomic>
#include <cstdint>

#include "ACF/ACFPtr.h"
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

class VideoFormatEnumerator final : public HWSDK::IVideo_FormatEnumerator {
 public:
  // Holds one reference, the creator's, and one on `support`.
  explicit VideoFormatEnumerator(VideoFormatEnumeratorSupport* support);

  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  ACFRESULT GetFormatCount(uint32_t* outCount) override;
  ACFRESULT NextFormat(HWSDK::IVideo_BasicFormat** outFormat) override;

 private:
  virtual ~VideoFormatEnumerator();

  std::atomic<int32_t> _refCount{1};
  ACFPtr<VideoFormatEnumeratorSupport> _support;
  int64_t _cursor = 0;
};

}  // namespace Tamsel::Avid
