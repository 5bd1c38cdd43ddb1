// Screen capture: the capture stream (start, stop, restart, new filters and configurations) and the
// pictures it delivers.
//
// Stream states: none -> starting (a start made it) -> running (the start completed) -> stopping (a
// stop took it out of nativeStreamQ) -> none (the stop completed). A start while another stream
// stops makes a new stream at once; the old one's completion arrives and is handled on its own.
#include <shared_mutex>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "02-Frame/VideoFrameBuffer.h"
#include "06-Common/GuiStreamerCompose.h"
#include "06-Common/GuiStreamerImp.h"
#include "06-Common/GuiStreamerStreamConfig.h"

namespace Tamsel::GuiStreamer {

namespace {

NativeStreamConfig ContextInnerMutexLocked_MakeStreamConfig(const Context& context) {
  const NativeWindow* projectWindowQ =
      context.resolvedContentFilter.kind == kContentFilterKindProjectWindow
          ? context.resolvedContentFilter.projectWindow_nativeWindowQ.get()
          : nullptr;
  return CreateNativeStreamConfig(context.fpsInfo.frameDurationNumerator,
                                  context.fpsInfo.frameDurationDenominator, projectWindowQ);
}

// Reports a failed completion, or calls `onSuccess`, under delegateMutex (shared) while the
// delegate is set.
void ReportCompletion(Context& context, const NativeErrorQ& errorQ, ErrorKind errorKind,
                      void (InstanceDelegate::*onSuccess)()) {
  std::shared_lock delegateLock(context.delegateMutex);
  if (!context.delegateQ) return;
  if (errorQ) {
    context.delegateQ->GuiStreamer_HandleError(errorKind, errorQ->description);
  } else if (onSuccess) {
    (context.delegateQ->*onSuccess)();
  }
}

// The byte count of the picture with its rows laid one right after another; none when the buffer's
// size and its byte count do not describe a whole picture (reading it would leave the buffer).
std::optional<size_t> GetTightPictureByteCountQ(const NativeImageBuffer& image, size_t dataSize) {
  int width = image.GetWidth();
  int height = image.GetHeight();
  if (width <= 0 || height <= 0) return std::nullopt;
  size_t rowByteCount = static_cast<size_t>(width) * 4;
  size_t bytesPerRow = image.GetBytesPerRow();
  if (bytesPerRow < rowByteCount) return std::nullopt;
  if (dataSize < bytesPerRow * static_cast<size_t>(height - 1) + rowByteCount) return std::nullopt;
  return rowByteCount * static_cast<size_t>(height);
}

// Copies the picture into a pooled buffer, row by row: rows that the window system pads are laid
// one right after another, as every consumer of a frame expects, and every pixel is made opaque
// (a window's fourth byte is not its alpha), in the same pass.
BufferedVideoFrame CopyPictureToPooledFrame(const NativeImageBuffer& image, const uint8_t* baseAddress,
                                            size_t byteCount) {
  BgraImage picture{baseAddress, image.GetBytesPerRow(), image.GetWidth(), image.GetHeight()};
  VideoFrameBufferSp bufferSp = ProvideVideoFrameBufferSp();
  bufferSp->Set2(byteCount, VideoSize{picture.width, picture.height});
  CopyBgraPictureOpaque(picture, reinterpret_cast<uint8_t*>(bufferSp->GetMutableBytes()));
  return BufferedVideoFrame(std::move(bufferSp));
}

}  // namespace

void InstanceImp::ContextDelegateMutexSharedLocked_StartStreamingIfNeededCore(const ContextSp& contextSp) {
  Context& context = *contextSp;
  PendingErrorQ errorQ;
  {
    std::lock_guard innerLock(context.innerMutex);
    if (context.requestingNativeShareableContent) {
      context.startStreamingRequested = true;
      return;
    }
    if (context.nativeStreamQ) return;
    // No content yet, no project window in it, or the window found has since been destroyed: look
    // again, and start once it is found (the arrival reports a window that cannot be found).
    if (!context.nativeShareableContentQ || !ContextInnerMutexLocked_IsProjectWindowCapturable(context)) {
      context.startStreamingRequested = true;
      ContextInnerMutexLocked_RequestNativeShareableContent(contextSp);
      return;
    }
    errorQ = ContextInnerMutexLocked_StartStreaming(contextSp);
  }
  ContextDelegateMutexSharedLocked_ReportErrorQ(context, errorQ);
}

PendingErrorQ InstanceImp::ContextInnerMutexLocked_StartStreaming(const ContextSp& contextSp) {
  Context& context = *contextSp;
  Check(!context.nativeStreamQ);
  Check(context.nativeContentFilterQ);
  ClearVideoFrameBufferCache();
  context.nativeStreamQ = context.nativeSystem->CreateStream(
      *context.nativeContentFilterQ, ContextInnerMutexLocked_MakeStreamConfig(context), context.nativeHelper);
  NativeErrorQ addErrorQ;
  if (!context.nativeStreamQ->AddStreamOutput(context.nativeHelper, NativeStreamOutputType::Screen, &addErrorQ)) {
    // The stream stays in nativeStreamQ: a later stop stops it, and a start does nothing until then.
    std::string message = MakeErrorMessageQeFromNativeErrorQ(addErrorQ);
    DebugLog("Tamsel::GuiStreamer::InstanceImp::ContextMutexLocked_StartStreaming: Could not add screen output: \"{}\"",
             message);
    return PendingError{ErrorKind::AddStreamOutputFailed, message};
  }
  context.nativeStreamQ->StartCapture(
      [contextSp](const NativeErrorQ& errorQ) { Handle_StartCapture_Callback(contextSp, errorQ); });
  return std::nullopt;
}

void InstanceImp::Handle_StartCapture_Callback(const ContextSp& contextSp, const NativeErrorQ& errorQ) {
  if (errorQ) {
    DebugLog("Tamsel::GuiStreamer::InstanceImp::Handle_StartCapture_Callback: Could not start capture: \"{}\"",
             errorQ->description);
  }
  ReportCompletion(*contextSp, errorQ, ErrorKindOf(errorQ, ErrorKind::StartCaptureFailed),
                   &InstanceDelegate::GuiStreamer_HandleCaptureStarted);
}

void InstanceImp::ContextDelegateMutexSharedLocked_StopStreamingIfNeededCore(const ContextSp& contextSp,
                                                                              bool restart) {
  Context& context = *contextSp;
  {
    std::lock_guard innerLock(context.innerMutex);
    // A start that waits for content is cancelled.
    if (context.requestingNativeShareableContent) context.startStreamingRequested = false;
    // The member is empty at once: a start from now on makes a new stream.
    if (NativeStreamSp streamSp = std::exchange(context.nativeStreamQ, nullptr)) {
      streamSp->StopCapture([contextSp, restart](const NativeErrorQ& errorQ) {
        Handle_StopCapture_Callback(contextSp, errorQ, restart);
      });
      return;
    }
  }
  if (restart) ContextDelegateMutexSharedLocked_StartStreamingIfNeededCore(contextSp);
}

void InstanceImp::Handle_StopCapture_Callback(const ContextSp& contextSp, const NativeErrorQ& errorQ, bool restart) {
  ClearVideoFrameBufferCache();
  Context& context = *contextSp;
  if (errorQ) {
    DebugLog("Tamsel::GuiStreamer::InstanceImp::Handle_StopCapture_Callback: Could not stop capture: \"{}\"",
             errorQ->description);
    // With a restart the capture starts again all the same.
    if (!restart) {
      ReportCompletion(context, errorQ, ErrorKind::StopCaptureFailed, nullptr);
      return;
    }
  }
  std::shared_lock delegateLock(context.delegateMutex);
  if (!context.delegateQ) return;
  if (restart) {
    ContextDelegateMutexSharedLocked_StartStreamingIfNeededCore(contextSp);
  } else {
    context.delegateQ->GuiStreamer_HandleCaptureStopped();
  }
}

void InstanceImp::ContextInnerMutexLocked_UpdateStreamContentFilter(const ContextSp& contextSp) {
  Context& context = *contextSp;
  Check(context.nativeContentFilterQ);
  Check(context.nativeStreamQ);
  context.nativeStreamQ->UpdateContentFilter(*context.nativeContentFilterQ, [contextSp](const NativeErrorQ& errorQ) {
    Handle_UpdateContentFilter_Callback(contextSp, errorQ);
  });
}

void InstanceImp::Handle_UpdateContentFilter_Callback(const ContextSp& contextSp, const NativeErrorQ& errorQ) {
  if (errorQ) {
    DebugLog(
        "Tamsel::GuiStreamer::InstanceImp::Handle_UpdateContentFilter_Callback: Could not update content filter: "
        "\"{}\"",
        errorQ->description);
  }
  ReportCompletion(*contextSp, errorQ, ErrorKind::UpdateContentFilterFailed,
                   &InstanceDelegate::GuiStreamer_HandleContentFilterUpdated);
}

void InstanceImp::ContextInnerMutexLocked_UpdateNativeStreamConfigIfNeeded(const ContextSp& contextSp) {
  Context& context = *contextSp;
  if (!context.nativeStreamQ) return;
  context.nativeStreamQ->UpdateConfiguration(
      ContextInnerMutexLocked_MakeStreamConfig(context),
      [contextSp](const NativeErrorQ& errorQ) { Handle_UpdateConfiguration_Callback(contextSp, errorQ); });
}

void InstanceImp::Handle_UpdateConfiguration_Callback(const ContextSp& contextSp, const NativeErrorQ& errorQ) {
  if (!errorQ) return;
  DebugLog(
      "Tamsel::GuiStreamer::InstanceImp::Handle_UpdateConfiguration_Callback: Could not update configuration: "
      "\"{}\"",
      errorQ->description);
  ReportCompletion(*contextSp, errorQ, ErrorKind::UpdateConfigurationFailed, nullptr);
}

void InstanceImp::Handle_StreamDidStopWithError(const ContextSp& contextSp, const NativeStream& stream,
                                                const NativeError& error) {
  Context& context = *contextSp;
  std::shared_lock delegateLock(context.delegateMutex);
  if (!context.delegateQ) return;
  {
    // A stream that was stopped or replaced meanwhile no longer speaks for the capture.
    std::lock_guard innerLock(context.innerMutex);
    if (context.nativeStreamQ.get() != &stream) return;
  }
  // nativeStreamQ stays set: the hub's reaction (stopping user streaming) stops and clears it.
  context.delegateQ->GuiStreamer_HandleError(ErrorKind::StreamStoppedWithError, error.description);
}

void InstanceImp::Handle_SampleBuffer(const ContextSp& contextSp, NativeSampleBuffer& sampleBuffer,
                                      NativeStreamOutputType type) {
  if (type != NativeStreamOutputType::Screen) return;
  NativeImageBuffer* imageQ = sampleBuffer.GetImageBufferQ();
  if (!imageQ) return;

  const char* messageQ = nullptr;
  BufferedVideoFrame guiVideoFrameQe;
  if (!imageQ->LockReadOnly()) {
    messageQ = kSampleLockFailedMessage;
  } else {
    const uint8_t* baseAddressQ = imageQ->GetBaseAddressQ();
    size_t dataSize = imageQ->GetDataSize();
    std::optional<size_t> byteCountQ = GetTightPictureByteCountQ(*imageQ, dataSize);
    if (!baseAddressQ) {
      messageQ = kSampleBytesMissingMessage;
    } else if (dataSize == 0 || !byteCountQ) {
      messageQ = kSampleByteCountMissingMessage;
    } else {
      guiVideoFrameQe = CopyPictureToPooledFrame(*imageQ, baseAddressQ, *byteCountQ);
    }
    if (!imageQ->Unlock() && !messageQ) {
      messageQ = kSampleUnlockFailedMessage;
      guiVideoFrameQe = BufferedVideoFrame();
    }
  }

  Context& context = *contextSp;
  std::shared_lock delegateLock(context.delegateMutex);
  // Once the delegate is gone the picture is dropped: its use is given up with the handle.
  if (!context.delegateQ) return;
  if (messageQ) {
    DebugLog("Tamsel::GuiStreamer::TamselGuiStreamerHelper::NativeStream_DidOutputSampleBuffer: {}", messageQ);
    context.delegateQ->GuiStreamer_HandleError(ErrorKind::SampleBufferFailed, messageQ);
    return;
  }
  Check(!guiVideoFrameQe.IsEmpty());
  context.delegateQ->GuiStreamer_HandleVideoFrame(std::move(guiVideoFrameQe));
}

}  // namespace Tamsel::GuiStreamer
