// One picture the editor plays out, handed to the device with IVideo_Stream::SendVideoToPlayback.
//
// The pixels start at the data address plus the data offset, rows packed one after another in the
// chosen output format. They stay valid until the device reports the buffer complete, which it
// does exactly once with these two calls, in this order, and then releases its reference:
//
//   buffer->SetCompletionPercent(HWSDK::kVideoBufferCompletePercent);                  // 100
//   buffer->SignalCompletion(HWSDK::kVideoBufferStateComplete, 0, 0);                 // 3, 0, 0
//
// The editor recycles the buffer only after that.
#pragma once

#include "ACF/IACFUnknown.h"

inline constexpr acfUID IID_IVideo_Buffer = MakeAcfUID("749f438f-d77c-40aa-b491-4bca8a7c091f");

namespace HWSDK {

inline constexpr int32_t kVideoBufferCompletePercent = 100;
inline constexpr int32_t kVideoBufferStateComplete = 3;

class IVideo_Buffer : public IACFUnknown {
 public:
  virtual ACFRESULT GetFrameSize(int32_t* outWidth, int32_t* outHeight) = 0;
  virtual ACFRESULT GetDataAddress(void** outAddress) = 0;
  // Bytes from the data address to the first pixel.
  virtual ACFRESULT GetDataOffset(uint32_t* outOffset) = 0;
  // First completion call: how much of the buffer is done.
  virtual ACFRESULT SetCompletionPercent(int32_t percent) = 0;
  // Second completion call: the buffer's final state, an error code and a reserved value.
  virtual ACFRESULT SignalCompletion(int32_t state, int32_t error, int32_t reserved) = 0;

 protected:
  ~IVideo_Buffer() = default;
};

}  // namespace HWSDK
