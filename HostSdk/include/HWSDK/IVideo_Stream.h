// The device's video stream: played-out pictures in, formats out. The capture side belongs to
// devices with inputs.
#pragma once

#include "ACF/IACFString.h"
#include "HWSDK/IVideo_BasicFormat.h"
#include "HWSDK/IVideo_Buffer.h"
#include "HWSDK/IVideo_FormatEnumerator.h"

inline constexpr acfUID IID_IVideo_Stream = MakeAcfUID("7799474e-0155-40d3-960b-2643c8f10590");

namespace HWSDK {

class IVideo_Stream : public IACFUnknown {
 public:
  virtual ACFRESULT SendVideoToCapture(IVideo_Buffer* buffer) = 0;
  virtual ACFRESULT GetVideoOverrunCount(uint32_t* outCount) = 0;
  virtual ACFRESULT GetCurrentVideoInputName(IACFString** outName) = 0;
  // One played-out picture. The device reports `buffer` complete once it no longer needs its
  // pixels (IVideo_Buffer).
  virtual ACFRESULT SendVideoToPlayback(IVideo_Buffer* buffer) = 0;
  // Pictures that came too late since the video stream started.
  virtual ACFRESULT GetVideoUnderrunCount(uint32_t* outCount) = 0;
  virtual ACFRESULT EnumVideoFormat(IVideo_FormatEnumerator** outEnumerator) = 0;
  virtual ACFRESULT SetInputFormat(IVideo_BasicFormat* format) = 0;
  // The format of every later played-out picture.
  virtual ACFRESULT SetOutputFormat(IVideo_BasicFormat* format) = 0;

 protected:
  ~IVideo_Stream() = default;
};

}  // namespace HWSDK
