/*
 * Keeps an editor's video buffer for frame copies that share one data object. TakeInputBufferQ
 * empties the member under the mutex, for MarkInputBufferAsComplete or a converting VideoFrame;
 * the destructor reports a buffer still there.
 */
#include "02-Frame/SendroOriginalVideoFrameData-Avid.h"

#include <utility>

#include "01-Base1/Check.h"

namespace Tamsel {

SendroOriginalVideoFrameData::SendroOriginalVideoFrameData(SupportedVideoFormat format,
                                                           HWSDK::IVideo_Buffer* inputBuffer, VideoSize size)
    : _format(format), _inputBufferQ(inputBuffer), _size(size), _debugId(GenerateVideoFrameDebugId()) {
  // On a failed check the members let go of what they took.
  Check(!_inputBufferQ.isNull());
  // A throw here skips the destructor, so a refused size releases the reference without signalling
  // completion.
  Check(IsVideoSizeValid(_size));
}

SendroOriginalVideoFrameData::~SendroOriginalVideoFrameData() {
  // No lock: the last shared pointer is gone, so no other copy can reach the member.
  if (!_inputBufferQ.isNull()) {
    ReportHostVideoBufferComplete(std::move(_inputBufferQ));
  }
}

HWSDK::IVideo_Buffer* SendroOriginalVideoFrameData::GetInputBuffer() const {
  std::lock_guard lock(_inputBufferMutex);
  Check(!_inputBufferQ.isNull());
  // The raw pointer adds no reference; it relies on the buffer not being taken out meanwhile.
  return _inputBufferQ.get();
}

void SendroOriginalVideoFrameData::MarkInputBufferAsComplete() {
  // Taking first keeps the host calls outside the mutex and makes a second call fail the check.
  ACFPtr<HWSDK::IVideo_Buffer> inputBuffer = TakeInputBufferQ();
  Check(!inputBuffer.isNull());
  ReportHostVideoBufferComplete(std::move(inputBuffer));
}

ACFPtr<HWSDK::IVideo_Buffer> SendroOriginalVideoFrameData::TakeInputBufferQ() {
  std::lock_guard lock(_inputBufferMutex);
  return std::move(_inputBufferQ);
}

void ReportHostVideoBufferComplete(ACFPtr<HWSDK::IVideo_Buffer> inputBuffer) {
  // The results say nothing we could act on: the buffer is the editor's again either way.
  (void)inputBuffer->SetCompletionPercent(HWSDK::kVideoBufferCompletePercent);
  (void)inputBuffer->SignalCompletion(HWSDK::kVideoBufferStateComplete, 0, 0);
  inputBuffer.reset();
}

SendroOriginalVideoFrame::SendroOriginalVideoFrame(SupportedVideoFormat format, HWSDK::IVideo_Buffer* inputBuffer,
                                                   VideoSize size)
    : _dataSpQ(std::make_shared<SendroOriginalVideoFrameData>(format, inputBuffer, size)) {}

// Fails for a default-constructed frame.
SendroOriginalVideoFrameData& SendroOriginalVideoFrame::GetData() const {
  Check(_dataSpQ);
  return *_dataSpQ;
}

}  // namespace Tamsel
