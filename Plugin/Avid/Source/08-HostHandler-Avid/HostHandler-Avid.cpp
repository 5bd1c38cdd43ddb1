/*
 * Links the editor's component and device control to the rest of the plug-in: it registers the
 * component, becomes the delegate of both and turns their calls into HostHandlerDelegate calls.
 * Two mutexes split the state: _recursiveMutex covers the hardware and device control state and
 * stays held during the delegate calls that depend on it, while _sharedData.mutex covers the
 * playback counters and mode. Frames are counted under the second and passed on after it is
 * released. Preloaded frames are counted first and credited when playback starts.
 */
#include "08-HostHandler-Avid/HostHandler-Avid.h"

#include <utility>

#include "01-Base1/Check.h"
#include "02-Frame/VideoFrameBuffer.h"
#include "05-Base3/FpsInfo.h"
#include "08-HostHandler-Avid/Component-Avid.h"
#include "08-HostHandler-Avid/DeviceControl-Avid.h"
#include "ACF/IACFSingletonManager.h"

namespace Tamsel {

namespace {

// No method here holds both mutexes at once or calls the delegate with _sharedData.mutex held;
// keeping to that rules out a deadlock between the two.
class HostHandlerImp final : public virtual HostHandler,
                             public virtual Avid::ComponentDelegate,
                             public virtual Avid::DeviceControlDelegate {
 public:
  HostHandlerImp(IACFUnknown* unknownHost, IACFSingletonManager* singletonManager, HostHandlerDelegate* delegate);
  ~HostHandlerImp() override;

  // The pointer is valid only as long as this object. Whoever reads or writes the counters or the
  // playback mode through it has to lock the mutex inside.
  HostHandlerSharedData* GetSharedDataPtr() override { return &_sharedData; }

  void Component_SetDeviceControlQ(Avid::DeviceControl* deviceControlQ) override;

  void DeviceControl_HandleHardwareAcquiredFlagUpdated(bool isHardwareAcquired) override;
  void DeviceControl_SetNotificationCallbackQ(HWSDK::IHWSDKNotification* notificationQ,
                                              HWSDK::INotifyParams_TOFCallback* tofCallbackParamsQ) override;
  void DeviceControl_HandleVideoFormatSet(HWSDK::IVideo_BasicFormat* videoFormat) override;
  void DeviceControl_SetAudioCallbacksQ(HWSDK::IAudio_Callbacks* audioCallbacksQ) override;
  int64_t DeviceControl_GetTofCount() override;
  void DeviceControl_SetVideoPlaybackModeQ(std::optional<VideoPlaybackMode> videoPlaybackModeQ) override;
  void DeviceControl_SetAudioCallbacksRunning(bool areAudioCallbacksRunning) override;
  void DeviceControl_HandleRegisterStreamForSyncStart() override;
  void DeviceControl_StartVideoPlayback(VideoPlaybackMode videoPlaybackMode) override;
  void DeviceControl_HandleVideoFrame(VideoFrame&& videoFrame) override;
  void DeviceControl_HandlePreloadedVideoFrames(std::vector<VideoFrame>&& preloadedVideoFrames) override;
  int64_t DeviceControl_GetVideoUnderrunCount() override;
  void DeviceControl_FillOutputMeters(int32_t outputMeters[2]) override;
  void DeviceControl_HandleResetBuffers() override;
  void DeviceControl_AsyncShowConfigureAlert() override;
  bool DeviceControl_IsControlServerListening() override;
  void DeviceControl_AsyncShowControlServerUnavailableAlert() override;

 private:
  // Not owned, and called without a null test after the constructor's check, so it must outlive
  // this object.
  HostHandlerDelegate* const _delegate;
  ACFPtr<Avid::Component> _component;
  // Empty until the component reports a device control.
  ACFPtr<Avid::DeviceControl> _deviceControlQ;
  bool _isHardwareAcquired = false;
  // Cleared at each acquisition, so the status goes out once per acquisition, when the first
  // stream registers.
  bool _isPluginStatusReported = false;
  HostHandlerSharedData _sharedData;
  // Written under _recursiveMutex; read without it when the editor asks for the meters.
  std::atomic<bool> _areAudioCallbacksRunning{false};
  // Recursive, so that a delegate called with it held may come back into this object on the same
  // thread.
  std::recursive_mutex _recursiveMutex;
};

HostHandlerImp::HostHandlerImp(IACFUnknown* unknownHost, IACFSingletonManager* singletonManager,
                               HostHandlerDelegate* delegate)
    : _delegate(delegate) {
  Check(_delegate);
  Check(singletonManager);
  // The editor's singleton manager may still hold the component of an earlier start of the
  // plug-in; that component is taken up again instead of a second one being made.
  ACFPtr<IACFUnknown> component;
  if (Avid::Component* liveComponent = Avid::Component::GetSingletonInstanceQ()) {
    component = liveComponent->GetNondelegatingUnknown();
  } else {
    ACFRESULT result = Avid::Component::ACFCreate(unknownHost, nullptr, IID_IACFUnknown, component.outVoidArg());
    Check(ACFSUCCEEDED(result));
  }
  // Runs on both paths, so a component taken up again is registered with this start's manager too.
  ACFRESULT result = singletonManager->RegisterSingleton(ACFCompID_OpenIO_Tamsel_Component,
                                                         CLSID_OpenIO_Tamsel_Component, component.get());
  Check(ACFSUCCEEDED(result));
  _component = Avid::Component::GetSingletonInstance();
  // The delegate is set before the component is asked for its device control. In the other order,
  // one arriving in between would be missed; this way it may at worst be set twice, which does no
  // more than repeat the assignment.
  _component->SetDelegateQ(this);
  // A component taken up again may already serve the editor's device control.
  if (Avid::DeviceControl* deviceControlQ = _component->GetDeviceControlQ()) Component_SetDeviceControlQ(deviceControlQ);
}

HostHandlerImp::~HostHandlerImp() {
  // Clearing a delegate waits for the editor's calls in flight, which may wait for our mutex:
  // neither is cleared with it held. The component goes first, so that no device control can
  // arrive after the one read here.
  _component->SetDelegateQ(nullptr);
  ACFPtr<Avid::DeviceControl> deviceControlQ;
  {
    std::lock_guard lock(_recursiveMutex);
    // The copy holds its own reference, so the device control stays alive for the call made after
    // the mutex is released.
    deviceControlQ = _deviceControlQ;
  }
  if (!deviceControlQ.isNull()) deviceControlQ->SetDelegateQ(nullptr);
  std::lock_guard lock(_recursiveMutex);
  // The references go last, once neither object has this one as its delegate.
  _deviceControlQ = nullptr;
  _component = nullptr;
}

// Null drops the held device control and sets no delegate.
void HostHandlerImp::Component_SetDeviceControlQ(Avid::DeviceControl* deviceControlQ) {
  {
    std::lock_guard lock(_recursiveMutex);
    _deviceControlQ = deviceControlQ;
  }
  // Outside the mutex: setting a delegate waits for calls in flight, which may need the mutex.
  if (deviceControlQ != nullptr) deviceControlQ->SetDelegateQ(this);
}

void HostHandlerImp::DeviceControl_HandleHardwareAcquiredFlagUpdated(bool isHardwareAcquired) {
  std::lock_guard lock(_recursiveMutex);
  // A repeated flag must change nothing: otherwise a second "acquired" would clear the reported
  // status and make the video unavailable again.
  if (_isHardwareAcquired == isHardwareAcquired) return;
  _isHardwareAcquired = isHardwareAcquired;
  if (isHardwareAcquired) _isPluginStatusReported = false;
  // Both directions start from "not ready". After an acquisition the true status waits for
  // DeviceControl_HandleRegisterStreamForSyncStart.
  _delegate->HostHandler_HandlePluginStatusChanged(PluginStatus{false, false});
  _delegate->HostHandler_SetVideoUnavailable(true);
  // Only a release empties the muxer and the frame buffer cache.
  if (!isHardwareAcquired) {
    _delegate->HostHandler_ClearMuxer();
    ClearVideoFrameBufferCache();
  }
}

void HostHandlerImp::DeviceControl_SetNotificationCallbackQ(HWSDK::IHWSDKNotification* notificationQ,
                                                            HWSDK::INotifyParams_TOFCallback* tofCallbackParamsQ) {
  std::lock_guard lock(_recursiveMutex);
  _delegate->HostHandler_SetNotificationCallbackQ(notificationQ, tofCallbackParamsQ);
}

void HostHandlerImp::DeviceControl_HandleVideoFormatSet(HWSDK::IVideo_BasicFormat* videoFormat) {
  std::lock_guard lock(_recursiveMutex);
  HWSDK::RateCode rateCode = 0;
  ACFRESULT result = videoFormat->GetRateCode(&rateCode);
  // The rate code is meaningful only if the call succeeded, so a failure ends here as a failed
  // check.
  Check(ACFSUCCEEDED(result));
  // A rate code the device does not offer makes the format unsupported; the clock keeps its rate.
  if (std::optional<FpsInfo> fpsInfoQ = Avid::Make_FpsInfoQ_From_HostRateCode(rateCode)) {
    _delegate->HostHandler_SetFpsInfo(*fpsInfoQ);
  }
}

void HostHandlerImp::DeviceControl_SetAudioCallbacksQ(HWSDK::IAudio_Callbacks* audioCallbacksQ) {
  std::lock_guard lock(_recursiveMutex);
  _delegate->HostHandler_SetAudioCallbacksQ(audioCallbacksQ);
}

int64_t HostHandlerImp::DeviceControl_GetTofCount() {
  std::lock_guard lock(_sharedData.mutex);
  return _sharedData.tofCount;
}

void HostHandlerImp::DeviceControl_SetVideoPlaybackModeQ(std::optional<VideoPlaybackMode> videoPlaybackModeQ) {
  // Changes the mode alone; the counters are reset only by DeviceControl_StartVideoPlayback.
  std::lock_guard lock(_sharedData.mutex);
  _sharedData.playbackModeQ = videoPlaybackModeQ;
}

void HostHandlerImp::DeviceControl_SetAudioCallbacksRunning(bool areAudioCallbacksRunning) {
  std::lock_guard lock(_recursiveMutex);
  // exchange stores the new value and answers the old one; equal values mean no change, so the
  // clock is not started or stopped twice. The mutex keeps the clock calls in the same order as
  // the flag's changes.
  if (_areAudioCallbacksRunning.exchange(areAudioCallbacksRunning) == areAudioCallbacksRunning) return;
  if (areAudioCallbacksRunning) {
    _delegate->HostHandler_StartClock();
  } else {
    _delegate->HostHandler_StopClock();
  }
}

void HostHandlerImp::DeviceControl_HandleRegisterStreamForSyncStart() {
  std::lock_guard lock(_recursiveMutex);
  // With the hardware acquired, the first stream sends {true, true} and makes the video available,
  // and further streams return here. Without it, {false, false} goes out and also counts as
  // reported until the next acquisition.
  if (_isPluginStatusReported) return;
  _isPluginStatusReported = true;
  _delegate->HostHandler_HandlePluginStatusChanged(PluginStatus{_isHardwareAcquired, _isHardwareAcquired});
  _delegate->HostHandler_SetVideoUnavailable(!_isHardwareAcquired);
}

void HostHandlerImp::DeviceControl_StartVideoPlayback(VideoPlaybackMode videoPlaybackMode) {
  // One lock spans all the assignments, so no reader under the mutex sees the new mode with old
  // counters.
  std::lock_guard lock(_sharedData.mutex);
  _sharedData.playbackModeQ = videoPlaybackMode;
  _sharedData.tofAtStart = _sharedData.tofCount;
  // Preloaded frames came before the start but count as received: after 5 of them the first live
  // frame makes 6. Zeroing preloadedCount next keeps a later start without preloading from
  // counting them again.
  _sharedData.receivedFrames = _sharedData.preloadedCount;
  _sharedData.preloadedCount = 0;
  _sharedData.underrunCount = 0;
}

void HostHandlerImp::DeviceControl_HandleVideoFrame(VideoFrame&& videoFrame) {
  bool isSingleFrame = false;
  {
    std::lock_guard lock(_sharedData.mutex);
    ++_sharedData.receivedFrames;
    // The mode is read under the same lock as the count, because another thread may change it; a
    // mode that is not set compares unequal.
    isSingleFrame = _sharedData.playbackModeQ == VideoPlaybackMode::SingleFrame;
  }
  if (isSingleFrame) videoFrame.SetSendroRoleSingleFrame();
  // Called with no mutex held, so the delegate can lock the shared data itself.
  _delegate->HostHandler_HandleVideoFrame(std::move(videoFrame));
}

void HostHandlerImp::DeviceControl_HandlePreloadedVideoFrames(std::vector<VideoFrame>&& preloadedVideoFrames) {
  Check(!preloadedVideoFrames.empty());
  {
    std::lock_guard lock(_sharedData.mutex);
    // Replaces the earlier count instead of adding to it, and is taken before the move below,
    // after which the vector's size can no longer be relied on.
    _sharedData.preloadedCount = static_cast<int64_t>(preloadedVideoFrames.size());
  }
  _delegate->HostHandler_HandlePreloadedVideoFrames(std::move(preloadedVideoFrames));
}

int64_t HostHandlerImp::DeviceControl_GetVideoUnderrunCount() {
  std::lock_guard lock(_sharedData.mutex);
  return _sharedData.underrunCount;
}

void HostHandlerImp::DeviceControl_FillOutputMeters(int32_t outputMeters[2]) {
  // Read once, so both channels follow the same decision. While the callbacks are stopped the
  // meters show 0 and not the last level.
  bool isRunning = _areAudioCallbacksRunning.load();
  for (size_t channel = 0; channel < 2; ++channel) {
    outputMeters[channel] = isRunning ? _sharedData.outputMeters[channel].load() : 0;
  }
}

// Forwarded without a mutex, like the three calls after it, so it does not wait for a call holding
// _recursiveMutex; the delegate may receive it while another thread is inside such a call.
void HostHandlerImp::DeviceControl_HandleResetBuffers() { _delegate->HostHandler_HandleResetBuffers(); }

void HostHandlerImp::DeviceControl_AsyncShowConfigureAlert() { _delegate->HostHandler_AsyncShowConfigureAlert(); }

bool HostHandlerImp::DeviceControl_IsControlServerListening() { return _delegate->HostHandler_IsControlServerListening(); }

void HostHandlerImp::DeviceControl_AsyncShowControlServerUnavailableAlert() {
  _delegate->HostHandler_AsyncShowControlServerUnavailableAlert();
}

}  // namespace

std::unique_ptr<HostHandler> CreateHostHandlerUp(IACFUnknown* unknownHost, IACFSingletonManager* singletonManager,
                                                 HostHandlerDelegate* delegate) {
  // Never answers null: a failed check in the constructor leaves here as an exception.
  return std::make_unique<HostHandlerImp>(unknownHost, singletonManager, delegate);
}

}  // namespace Tamsel
