// A video format object of the editor. The device makes one per format it offers (with the host's
// factory, ACFCompID_HWSDKVideoFormat as IID_IVideo_BasicFormat) and fills it with the setters in
// the order they are declared; the editor later hands one back as the chosen output format.
#pragma once

#include "ACF/IACFUnknown.h"
#include "HWSDK/HWSDKTypes.h"

inline constexpr acfUID IID_IVideo_BasicFormat = MakeAcfUID("53e418c2-fd87-4f44-841b-50541a29f16d");
inline constexpr acfUID ACFCompID_HWSDKVideoFormat = MakeAcfUID("93e71090-864c-4db0-91a7-e27113f9a027");

namespace HWSDK {

class IVideo_BasicFormat : public IACFUnknown {
 public:
  // Setters, in the order the device calls them (values the device passes in brackets).
  virtual ACFRESULT SetPixelFormat(PixelFormat pixelFormat) = 0;
  virtual ACFRESULT SetColorSpace(ColorSpace colorSpace) = 0;
  virtual ACFRESULT SetPixelAspectRatio(int32_t numerator, int32_t denominator) = 0;  // (1, 1)
  virtual ACFRESULT SetAlignment(int32_t rowAlignment, int32_t bufferAlignment) = 0;  // (256, 256)
  virtual ACFRESULT SetMaximumBufferSize(int32_t bytes) = 0;                          // (0x7FFFFFFF: any)
  virtual ACFRESULT SetFrameSize(int32_t width, int32_t height) = 0;
  virtual ACFRESULT SetStoredSize(int32_t width, int32_t height) = 0;  // (the frame size)
  virtual ACFRESULT SetRateCode(RateCode rateCode) = 0;
  virtual ACFRESULT SetFieldOrder(int32_t fieldOrder) = 0;  // (0: progressive)

  // Getters answer what was set.
  virtual ACFRESULT GetPixelFormat(PixelFormat* outPixelFormat) = 0;
  virtual ACFRESULT GetColorSpace(ColorSpace* outColorSpace) = 0;
  virtual ACFRESULT GetFrameSize(int32_t* outWidth, int32_t* outHeight) = 0;
  virtual ACFRESULT GetRateCode(RateCode* outRateCode) = 0;

 protected:
  ~IVideo_BasicFormat() = default;
};

}  // namespace HWSDK
