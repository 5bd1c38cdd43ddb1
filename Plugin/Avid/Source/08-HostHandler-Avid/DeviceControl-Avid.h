// The pseudo-hardware that the editor drives through the Open I/O interfaces.
//
// It reports capabilities, accepts stream configuration and the synchronised start and stop of a
// video and an audio stream, receives the played-out pictures, hands the editor's audio callbacks
// on and reports its playback position. It keeps almost no state of its own: every event goes to
// its delegate, the host handler.
//
// Threads: the editor calls on its own threads, SendVideoToPlayback possibly on a different one
// from the control operations. The little state the operations share lives under `_stateMutex`;
// the preload queue under `_preloadedVideoFramesMutex`; neither is held while calling the delegate
// or the editor. Clearing the delegate waits for delegate calls in flight (DelegateGate).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "02-Frame/VideoFrame.h"
#include "05-Base3/FpsInfo.h"
#include "08-HostHandler-Avid/DelegateGate-Avid.h"
#include "08-HostHandler-Avid/ErrorLogger-Avid.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "08-HostHandler-Avid/StreamConfigurations-Avid.h"
#include "08-HostHandler-Avid/VersionedResource-Avid.h"
#include "08-HostHandler-Avid/VersionedResourceEnumerator-Avid.h"
#include "08-HostHandler-Avid/VideoFormatEnumerator-Avid.h"
#include "ACF/ACFPtr.h"
#include "ACF/IACFComponentFactory.h"
#include "ACF/IACFString.h"
#include "HWSDK/IAudio_Callbacks.h"
#include "HWSDK/IAudio_Stream.h"
#include "HWSDK/IErrLog.h"
#include "HWSDK/IHWSDKNotification.h"
#include "HWSDK/IHw_Capabilities.h"
#include "HWSDK/IHw_Check.h"
#include "HWSDK/IHw_Control.h"
#include "HWSDK/IHw_Sharing.h"
#include "HWSDK/INotifyParams_TOFCallback.h"
#include "HWSDK/IVideo_BasicFormat.h"
#include "HWSDK/IVideo_Stream.h"
#include "HWcommon/HWcommon_Timer.h"
#include "HWcommon/IHw_Instance.h"

namespace Tamsel::Avid {

// Implemented by the host handler. Calls come on editor threads.
class DeviceControlDelegate {
 public:
  virtual ~DeviceControlDelegate() = default;

  virtual void DeviceControl_HandleHardwareAcquiredFlagUpdated(bool isHardwareAcquired) = 0;
  // Both null or both set.
  virtual void DeviceControl_SetNotificationCallbackQ(HWSDK::IHWSDKNotification* notificationQ,
                                                      HWSDK::INotifyParams_TOFCallback* tofCallbackParamsQ) = 0;
  // The editor's chosen output format, supported or not.
  virtual void DeviceControl_HandleVideoFormatSet(HWSDK::IVideo_BasicFormat* videoFormat) = 0;
  virtual void DeviceControl_SetAudioCallbacksQ(HWSDK::IAudio_Callbacks* audioCallbacksQ) = 0;
  virtual int64_t DeviceControl_GetTofCount() = 0;
  virtual void DeviceControl_SetVideoPlaybackModeQ(std::optional<VideoPlaybackMode> videoPlaybackModeQ) = 0;
  virtual void DeviceControl_SetAudioCallbacksRunning(bool areAudioCallbacksRunning) = 0;
  virtual void DeviceControl_HandleRegisterStreamForSyncStart() = 0;
  // The video stream starts in `videoPlaybackMode`: the mode is set and the playback counters reset
  // as one step, so that no clock tick sees the new mode with the counters of the playback before.
  virtual void DeviceControl_StartVideoPlayback(VideoPlaybackMode videoPlaybackMode) = 0;
  virtual void DeviceControl_HandleVideoFrame(VideoFrame&& videoFrame) = 0;
  // Never empty; in the order the editor sent them.
  virtual void DeviceControl_HandlePreloadedVideoFrames(std::vector<VideoFrame>&& preloadedVideoFrames) = 0;
  virtual int64_t DeviceControl_GetVideoUnderrunCount() = 0;
  virtual void DeviceControl_FillOutputMeters(int32_t outputMeters[2]) = 0;
  virtual void DeviceControl_HandleResetBuffers() = 0;
  virtual void DeviceControl_AsyncShowConfigureAlert() = 0;
  // Whether the plug-in's own control server listens on its port. When it does not, a panel would
  // show, and send the user's settings to, whichever program holds that port.
  virtual bool DeviceControl_IsControlServerListening() = 0;
  // Tells the user that the panel cannot open, and why.
  virtual void DeviceControl_AsyncShowControlServerUnavailableAlert() = 0;
};

// The output format a host format stands for: (CbYCrY, YCbCr_709) UYVY/709, (CbYCrY, YCbCr_601)
// UYVY/601, (BGRA, RGB) BGRA; none for every other pair, for a rate code the device does not offer,
// and for a format that cannot be read.
std::optional<SupportedVideoFormat> Make_SupportedVideoFormatQ_From_HostVideoFormat(
    HWSDK::IVideo_BasicFormat* videoFormat);

// The frame rate of one of the offered rate codes (60, 59, 50, 30, 29, 25, 24, 23): 23, 29 and 59
// stand for 24000/1001, 30000/1001 and 60000/1001, any other code n for n frames per second. None
// for a code the device does not offer.
std::optional<FpsInfo> Make_FpsInfoQ_From_HostRateCode(HWSDK::RateCode rateCode);

class DeviceControl final : public HWSDK::IHw_Capabilities,
                            public HWSDK::IHw_Check,
                            public HWSDK::IHw_Sharing,
                            public HWSDK::IHw_Control,
                            public HWSDK::IVideo_Stream,
                            public HWSDK::IAudio_Stream,
                            public VersionedResourceEnumeratorSupport,
                            public VideoFormatEnumeratorSupport {
 public:
  // Makes the device control for `hwInstance`. On success `*outHwControl` and `*outDeviceControl`
  // each hold a reference on the new object.
  static ACFRESULT AcquireDeviceControl(HWcommon::IHw_Instance* hwInstance, HWSDK::IErrLog* errLog,
                                        IACFUnknown* unknownHost, HWSDK::IHw_Control** outHwControl,
                                        DeviceControl** outDeviceControl);

  // Null clears the delegate; that waits until no delegate call is in flight.
  void SetDelegateQ(DeviceControlDelegate* delegateQ);

  // IACFUnknown, the same on every face.
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // HWSDK::IHw_Capabilities
  bool DetermineCapabilities(HWSDK::CapabilitiesBooleanType type, int* outValue) override;
  bool DetermineCapabilities(HWSDK::CapabilitiesSInt32Type type, int* outValue) override;
  bool DetermineCapabilities(HWSDK::CapabilitiesUInt32Type type, unsigned int* outValue) override;
  bool DetermineCapabilities(HWSDK::CapabilitiesStringType type, IACFString** outValue) override;

  // HWSDK::IHw_Check
  ACFRESULT EnumVersionedResources(HWSDK::IHw_VersionedResourceEnumerator** outEnumerator) override;
  ACFRESULT SystemCheck(HWSDK::SystemStatus* outStatus, IACFString** outMessage) override;

  // HWSDK::IHw_Sharing
  bool CanHardwareBeShared() override;
  ACFRESULT AcquireHardware() override;
  ACFRESULT ReleaseHardware() override;

  // HWSDK::IHw_Control
  ACFRESULT SetNotificationCallback(HWSDK::IHWSDKNotification* notification) override;
  ACFRESULT GetHwInstance(HWcommon::IHw_Instance** outInstance) override;
  ACFRESULT GetHardwareCapabilities(HWSDK::IHw_Capabilities** outCapabilities) override;
  ACFRESULT OpenYourControlPanel(int64_t value1, int64_t value2) override;
  ACFRESULT ConfigureStream(HWSDK::StreamType streamType, HWSDK::StreamMode streamMode) override;
  ACFRESULT RegisterStreamForSyncStart(HWSDK::StreamType streamType, HWSDK::StreamMode streamMode) override;
  ACFRESULT SyncStartRegisteredStreams(uint64_t requestedStartFrame, uint64_t* outStartFrame) override;
  ACFRESULT RegisterStreamForStop(HWSDK::StreamType streamType) override;
  ACFRESULT StopRegisteredStreams() override;
  ACFRESULT LockedToName(IACFString** outName) override;
  ACFRESULT GetStartDelayInFrames(uint32_t* outFrames) override;
  ACFRESULT Reset(HWSDK::ResetType resetType, HWSDK::ResetStatus* outStatus) override;

  // HWSDK::IVideo_Stream
  ACFRESULT SendVideoToCapture(HWSDK::IVideo_Buffer* buffer) override;
  ACFRESULT GetVideoOverrunCount(uint32_t* outCount) override;
  ACFRESULT GetCurrentVideoInputName(IACFString** outName) override;
  ACFRESULT SendVideoToPlayback(HWSDK::IVideo_Buffer* inputBuffer) override;
  ACFRESULT GetVideoUnderrunCount(uint32_t* outCount) override;
  ACFRESULT EnumVideoFormat(HWSDK::IVideo_FormatEnumerator** outEnumerator) override;
  ACFRESULT SetInputFormat(HWSDK::IVideo_BasicFormat* format) override;
  ACFRESULT SetOutputFormat(HWSDK::IVideo_BasicFormat* format) override;

  // HWSDK::IAudio_Stream
  ACFRESULT GetCurrentAudioInputName(IACFString** outName) override;
  ACFRESULT GetInputSignalPresence(int32_t channel, int32_t* outPresent) override;
  ACFRESULT GetCurrentNumInputChannels(int32_t* outChannels) override;
  ACFRESULT GetMeasuredInputSampleRate(double* outSampleRate) override;
  ACFRESULT GetCurrentNumOutputChannels(int32_t* outChannels) override;
  ACFRESULT GetCurrentOutputSampleRate(HWSDK::AudioSampleRate* outSampleRate) override;
  ACFRESULT EnumSampleRates(HWSDK::IAudio_SampleRateEnumerator** outEnumerator) override;
  ACFRESULT SetSampleRate(HWSDK::AudioSampleRate sampleRate) override;
  ACFRESULT InitializeCallbacks(HWSDK::IAudio_Callbacks* callbacks) override;
  ACFRESULT ConfigureAudioPlayRecordBuffers(int32_t playBufferSize, int32_t* outPlayBufferSize,
                                            int32_t playBufferCount, int32_t* outPlayBufferCount,
                                            int32_t recordBufferSize, int32_t* outRecordBufferSize,
                                            int32_t recordBufferCount, int32_t* outRecordBufferCount,
                                            double sampleRate, int64_t reserved) override;
  ACFRESULT StartPlayRecCallbacks() override;
  ACFRESULT StopPlayRecCallbacks() override;
  ACFRESULT GetEventCounters(int32_t* outPlayEvents, int64_t* outPlaySamples, int32_t* outRecordEvents,
                             int64_t* outRecordSamples, int32_t* outErrors) override;
  ACFRESULT GetPosition(int64_t* outPosition) override;
  ACFRESULT GetMeterValues(int32_t* inputLevels, int32_t* outputLevels) override;
  ACFRESULT GetPassthroughCapabilities(int32_t* outSupported, int32_t* outMinimumLatency, int32_t* outMaximumLatency,
                                       int32_t* outInputCount, int32_t* outOutputCount,
                                       float* outMaximumGain) override;
  ACFRESULT SetPassthroughLatency(int32_t latency, int32_t flags) override;
  ACFRESULT SetPassthroughMixerGains(const float* gains, int32_t inputCount, int32_t outputCount) override;
  ACFRESULT GetPassthroughMixer(float* gains, int32_t inputCount, int32_t outputCount, int32_t* outInputCount,
                                int32_t* outOutputCount, int64_t* outFlags) override;
  ACFRESULT SetMasterMute(bool mute) override;
  ACFRESULT GetMasterMute(bool* outMute) override;
  ACFRESULT SetOutputMute(int32_t channel, bool mute) override;
  ACFRESULT GetOutputMute(int32_t channel, bool* outMute) override;

  // VersionedResourceEnumeratorSupport
  int64_t GetVersionedResourceCount() override;
  VersionedResource* GetVersionedResourceAtIndex(int64_t index) override;

  // VideoFormatEnumeratorSupport
  int64_t GetVideoFormatCount() override;
  HWSDK::IVideo_BasicFormat* GetVideoFormatAtIndex(int64_t index) override;

 private:
  DeviceControl(HWcommon::IHw_Instance* hwInstance, HWSDK::IErrLog* errLog, IACFUnknown* unknownHost);
  virtual ~DeviceControl();

  void AddVideoFormat(HWSDK::PixelFormat pixelFormat, HWSDK::ColorSpace colorSpace, int32_t width, int32_t height,
                      HWSDK::RateCode rateCode);
  void FillVideoFormats();

  void BeginQueueingVideoFramesIfNeeded();
  void EndQueueingVideoFramesIfNeeded();
  std::vector<VideoFrame> TakePreloadedVideoFramesIfNeeded();
  void HandOverPreloadedVideoFrames(std::vector<VideoFrame> preloadedVideoFrames);
  bool HoldBackVideoFrameIfNeeded(VideoFrame& videoFrame);
  void HandOverVideoFramesSentMeanwhile();
  void DropVideoFramesSentMeanwhile();

  ACFPtr<HWcommon::IHw_Instance> _hwInstance;
  ErrorLogger _errorLogger;
  ACFPtr<IACFUnknown> _unknownHost;
  std::atomic<int32_t> _refCount{1};
  ACFPtr<IACFComponentFactory> _componentFactory;
  std::vector<ACFPtr<VersionedResource>> _versionedResources;
  std::vector<ACFPtr<HWSDK::IVideo_BasicFormat>> _videoFormats;
  ACFPtr<IACFString> _lockedToName;
  ACFPtr<HWSDK::INotifyParams_TOFCallback> _tofCallbackParams;
  DummyErrLog _dummyErrLog;
  std::unique_ptr<HWcommon::TimerBase> _timer;

  DelegateGate<DeviceControlDelegate> _delegate;

  // Guards the state below, which the editor's threads share.
  mutable std::mutex _stateMutex;
  StreamConfigurations _streamConfigurations;
  ACFPtr<HWSDK::IHWSDKNotification> _notificationQ;
  std::optional<SupportedVideoFormat> _outputVideoFormatQ;
  ACFPtr<HWSDK::IAudio_Callbacks> _audioCallbacksQ;
  bool _playRecCallbacksRunning = false;
  std::optional<int64_t> _audioStartTimeQ;

  // The preload queue: SendVideoToPlayback tests the flags and appends under the mutex, so a frame
  // is in the batch that is handed over, or follows that batch, or is delivered on its own.
  std::mutex _preloadedVideoFramesMutex;
  bool _isQueueingVideoFrames = false;
  std::vector<VideoFrame> _preloadedVideoFrames;
  // While a batch is being handed over, frames sent meanwhile wait here and are delivered after it.
  bool _isHandingOverVideoFrames = false;
  std::vector<VideoFrame> _videoFramesSentDuringHandOver;
};

}  // namespace Tamsel::Avid
