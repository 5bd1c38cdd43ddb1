// The editor's video format object. Records every setter call in order, so a test can read back
// the exact values the device passed.
#pragma once

#include <mutex>
#include <vector>

#include "FakeHost/FakeObject.h"
#include "HWSDK/IVideo_BasicFormat.h"

namespace Tamsel::FakeHost {

class FakeVideoFormat final : public FakeObject, public HWSDK::IVideo_BasicFormat {
 public:
  FakeVideoFormat() = default;
  // A format as the device would have filled it.
  FakeVideoFormat(HWSDK::PixelFormat pixelFormat, HWSDK::ColorSpace colorSpace, int32_t width, int32_t height,
                  HWSDK::RateCode rateCode);

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  ACFRESULT SetPixelFormat(HWSDK::PixelFormat pixelFormat) override;
  ACFRESULT SetColorSpace(HWSDK::ColorSpace colorSpace) override;
  ACFRESULT SetPixelAspectRatio(int32_t numerator, int32_t denominator) override;
  ACFRESULT SetAlignment(int32_t rowAlignment, int32_t bufferAlignment) override;
  ACFRESULT SetMaximumBufferSize(int32_t bytes) override;
  ACFRESULT SetFrameSize(int32_t width, int32_t height) override;
  ACFRESULT SetStoredSize(int32_t width, int32_t height) override;
  ACFRESULT SetRateCode(HWSDK::RateCode rateCode) override;
  ACFRESULT SetFieldOrder(int32_t fieldOrder) override;

  ACFRESULT GetPixelFormat(HWSDK::PixelFormat* outPixelFormat) override;
  ACFRESULT GetColorSpace(HWSDK::ColorSpace* outColorSpace) override;
  ACFRESULT GetFrameSize(int32_t* outWidth, int32_t* outHeight) override;
  ACFRESULT GetRateCode(HWSDK::RateCode* outRateCode) override;

  // Every value passed to a setter, in call order (a setter with two values adds both).
  std::vector<int32_t> SetterValues() const;

 private:
  ACFRESULT Record(std::initializer_list<int32_t> values);

  mutable std::mutex _mutex;
  std::vector<int32_t> _setterValues;
  HWSDK::PixelFormat _pixelFormat{};
  HWSDK::ColorSpace _colorSpace{};
  int32_t _width = 0;
  int32_t _height = 0;
  HWSDK::RateCode _rateCode = 0;
};

}  // namespace Tamsel::FakeHost
