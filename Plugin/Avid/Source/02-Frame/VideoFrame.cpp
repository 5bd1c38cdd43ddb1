#include "02-Frame/VideoFrame.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MiscFuncs2-Linux.h"

namespace Tamsel {

VideoFrame::VideoFrame(VideoFrameKind kind, BufferedVideoFrame bufferedVideoFrame)
    : _kind(kind), _converted(kind == VideoFrameKind::Sendro ? 1 : 0), _bufferedQe(std::move(bufferedVideoFrame)) {
  Check(!_bufferedQe.IsEmpty());
}

VideoFrame::VideoFrame(SendroOriginalVideoFrame sendroOriginal) : _sendroOriginalQe(std::move(sendroOriginal)) {
  Check(!_sendroOriginalQe.IsEmpty());
}

VideoFrame::VideoFrame(const VideoFrame& source)
    : _kind(source._kind),
      _converted(source._converted),
      _sendroOriginalQe(source._sendroOriginalQe),
      _bufferedQe(source._bufferedQe),
      _singleFrame(source._singleFrame) {}

VideoFrame::VideoFrame(VideoFrame&& source) noexcept { Move(std::move(source)); }

VideoFrame& VideoFrame::operator=(VideoFrame&& source) noexcept {
  Move(std::move(source));
  return *this;
}

void VideoFrame::Move(VideoFrame&& source) noexcept {
  std::swap(_kind, source._kind);
  std::swap(_converted, source._converted);
  std::swap(_sendroOriginalQe, source._sendroOriginalQe);
  std::swap(_bufferedQe, source._bufferedQe);
  std::swap(_singleFrame, source._singleFrame);
}

bool VideoFrame::IsPresent() const {
  if (_kind == VideoFrameKind::Sendro && _converted == 0) {
    return _sendroOriginalQe.IsPresent();
  }
  return !_bufferedQe.IsEmpty();
}

const BufferedVideoFrame& VideoFrame::GetBufferedVideoFrame() const {
  if (_kind == VideoFrameKind::Sendro && _converted == 0) {
    Check(false);
  }
  return _bufferedQe;
}

bool VideoFrame::Unchecked_InPlaceConvertIfNeeded() {
  if (_kind != VideoFrameKind::Sendro || _converted != 0) {
    return false;
  }
  Check(_sendroOriginalQe.IsPresent());
  SendroOriginalVideoFrameData& data = _sendroOriginalQe.GetData();

  // Taking the buffer out decides which copy converts; a copy that finds it gone was converted (or
  // dropped) through another copy and has nothing left to show.
  ACFPtr<HWSDK::IVideo_Buffer> inputBuffer = data.TakeInputBufferQ();
  if (inputBuffer.isNull()) {
    DebugLog("Tamsel::VideoFrame::Unchecked_InPlaceConvertIfNeeded: frame {} was converted through another copy",
             data.GetDebugId());
    _sendroOriginalQe = SendroOriginalVideoFrame();
    return false;
  }

  // From here on the frame holds no wrapper (`wrapper` keeps `data` alive to the end), and the
  // editor gets its buffer back on every way out, a conversion that throws included.
  const SendroOriginalVideoFrame wrapper = std::exchange(_sendroOriginalQe, SendroOriginalVideoFrame());
  struct CompletionOnExit {
    ACFPtr<HWSDK::IVideo_Buffer> inputBuffer;
    ~CompletionOnExit() { ReportHostVideoBufferComplete(std::move(inputBuffer)); }
  } completion{std::move(inputBuffer)};
  VideoFrameBufferSp bufferSp = Make_VideoFrameBufferSp_From_HostVideoBuffer(
      data.GetFormat(), completion.inputBuffer.get(), data.GetSize(), data.GetDebugId());
  if (!bufferSp) {
    return false;  // the host picture could not be read; the frame is dropped
  }
  _converted = 1;
  _bufferedQe = BufferedVideoFrame(std::move(bufferSp));
  return true;
}

void VideoFrame::SetSendroRoleSingleFrame() {
  if (_kind == VideoFrameKind::Gui) {
    Check(false);
  }
  _singleFrame = true;
}

void RecycleVideoFrame(VideoFrame videoFrame) {
  const bool holdsPicture = videoFrame._kind == VideoFrameKind::Gui || videoFrame._converted != 0;
  if (holdsPicture && !videoFrame._bufferedQe.IsEmpty()) {
    videoFrame._bufferedQe.RecycleBufferIfLastUser();
  }
}

GstBuffer* CreateGstBufferVpFromVideoFrame(const VideoFrame& videoFrame) {
  const VideoFrameBuffer& buffer = videoFrame.GetBufferedVideoFrame().GetBuffer();
  GstBuffer* gstBuffer = gst_buffer_new_memdup(buffer.GetBytes(), buffer.GetByteCount());
  Check(gstBuffer);
  return gstBuffer;
}

GstBuffer* CreateGstBufferVpSharingVideoFrame(const VideoFrame& videoFrame) {
  const VideoFrameBuffer& picture = videoFrame.GetBufferedVideoFrame().GetBuffer();
  const size_t byteCount = picture.GetByteCount();
  // GStreamer's memory takes no const data; the read-only flag keeps every element from writing.
  GstBuffer* gstBuffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<char*>(picture.GetBytes()), byteCount, 0, byteCount,
      new VideoFrame(videoFrame), [](gpointer frameVp) {
        std::unique_ptr<VideoFrame> frame(static_cast<VideoFrame*>(frameVp));
        try {
          RecycleVideoFrame(std::move(*frame));
        } catch (...) {
          // Nothing may unwind into GStreamer; a failed check has already logged itself.
        }
      });
  Check(gstBuffer);
  return gstBuffer;
}

VideoFrameBufferSp Provide_SendroVideoUnavailable_VideoFrameBuffer() {
  // Made once; the use counted at its creation is never given up.
  static const VideoFrameBufferSp sVideoUnavailableSp = [] {
    std::vector<char> bytes = LoadVideoUnavailablePictureBytes();
    const int64_t debugId = GenerateVideoFrameDebugId();
    auto bufferSp = std::make_shared<VideoFrameBuffer>(std::move(bytes), kOutputVideoSize);
    bufferSp->SetDebugId(debugId);
    return bufferSp;
  }();
  std::lock_guard lock(sVideoUnavailableSp->GetUseCountMutex());
  sVideoUnavailableSp->UseCountMutexLocked_Use();
  return sVideoUnavailableSp;
}

std::vector<char> LoadVideoUnavailablePictureBytes() {
  constexpr std::size_t kPictureByteCount =
      static_cast<std::size_t>(kOutputVideoSize.width) * kOutputVideoSize.height * 4;
  const std::vector<std::uint8_t> data = LoadResourceFileData("VideoUnavailable", "bgra");
  // Every reader of the picture takes it as 1920x1080 BGRA: other sizes would be read past their
  // end or shown skewed.
  const bool isPictureSizeRight = data.size() == kPictureByteCount;
  if (!isPictureSizeRight) {
    DebugLog("Tamsel::LoadVideoUnavailablePictureBytes: The resource VideoUnavailable.bgra holds {} "
             "bytes instead of {}",
             data.size(), kPictureByteCount);
  }
  Check(isPictureSizeRight);
  return std::vector<char>(data.begin(), data.end());
}

VideoFrame Make_SendroVideoUnavailable_VideoFrame() {
  return VideoFrame(VideoFrameKind::Sendro, BufferedVideoFrame(Provide_SendroVideoUnavailable_VideoFrameBuffer()));
}

}  // namespace Tamsel
