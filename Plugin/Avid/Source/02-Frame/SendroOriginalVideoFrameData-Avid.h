// The wrapper around one video buffer of the editor, from the moment the device accepts it until
// its picture is converted or the frame is dropped.
//
// Copies of a SendroOriginalVideoFrame share one data object. The host buffer is reported complete
// exactly once: by the conversion, or, when no copy was ever converted, by the data object's
// destructor when the last copy goes. Reporting complete is always
//   SetCompletionPercent(100), SignalCompletion(3, 0, 0), Release.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "02-Frame/VideoFrameBufferFuncs-Avid.h"
#include "ACF/ACFPtr.h"
#include "HWSDK/IVideo_Buffer.h"

namespace Tamsel {

class SendroOriginalVideoFrameData {
 public:
  // Takes a reference on `inputBuffer` and draws a new debug id.
  SendroOriginalVideoFrameData(SupportedVideoFormat format, HWSDK::IVideo_Buffer* inputBuffer, VideoSize size);
  // Reports the buffer complete if nobody did yet.
  ~SendroOriginalVideoFrameData();

  SendroOriginalVideoFrameData(const SendroOriginalVideoFrameData&) = delete;
  SendroOriginalVideoFrameData& operator=(const SendroOriginalVideoFrameData&) = delete;

  SupportedVideoFormat GetFormat() const { return _format; }
  VideoSize GetSize() const { return _size; }
  int64_t GetDebugId() const { return _debugId; }

  // The host buffer, which must not have been reported complete yet.
  HWSDK::IVideo_Buffer* GetInputBuffer() const;
  // Reports the host buffer complete and lets it go; it must still be held.
  void MarkInputBufferAsComplete();

  // Takes the host buffer out, or null when it has been taken or reported complete already. Exactly
  // one caller gets it, even when copies of the wrapper race; that caller must report it complete.
  ACFPtr<HWSDK::IVideo_Buffer> TakeInputBufferQ();

 private:
  const SupportedVideoFormat _format;
  mutable std::mutex _inputBufferMutex;  // guards _inputBufferQ
  ACFPtr<HWSDK::IVideo_Buffer> _inputBufferQ;
  const VideoSize _size;
  const int64_t _debugId;
};

// The editor's completion pair on a buffer, then the release of the reference held.
void ReportHostVideoBufferComplete(ACFPtr<HWSDK::IVideo_Buffer> inputBuffer);

class SendroOriginalVideoFrame {
 public:
  SendroOriginalVideoFrame() = default;
  SendroOriginalVideoFrame(SupportedVideoFormat format, HWSDK::IVideo_Buffer* inputBuffer, VideoSize size);

  bool IsPresent() const { return static_cast<bool>(_dataSpQ); }
  bool IsEmpty() const { return !_dataSpQ; }
  SendroOriginalVideoFrameData& GetData() const;

 private:
  std::shared_ptr<SendroOriginalVideoFrameData> _dataSpQ;
};

}  // namespace Tamsel
