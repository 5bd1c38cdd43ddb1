/*
 * Presents the plug-in to the editor as a playback device: it answers the editor's capability,
 * format, stream and audio calls and passes what matters on to a delegate. Video buffers flow from
 * SendVideoToPlayback to the delegate, with a stop in a preload queue that ConfigureStream opens
 * and that the registration for start or stop closes. _stateMutex guards the output format,
 * callbacks, stream states and audio start time, and _preloadedVideoFramesMutex guards the queue.
 * Delegate calls are made with neither mutex held. The editor has to set a supported output format
 * before its buffers can reach the delegate.
 */
#include "08-HostHandler-Avid/DeviceControl-Avid.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MiscFuncs-Avid.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "05-Base3/FpsInfo.h"
#include "08-HostHandler-Avid/AudioSampleRateEnumerator.h"
#include "08-HostHandler-Avid/HostCall-Avid.h"
#include "ACF/ACFInterlocked.h"

namespace Tamsel::Avid {

namespace {

// Has to equal Component::kFamilyName, under which the plug-in registers its instance. If the two
// differed, AcquireDeviceControl would refuse that very instance with ACF_E_INVALIDARG.
constexpr std::string_view kFamilyName = "TamselOpenIOFamily";
constexpr std::string_view kLockedToName = "Tamsel";

constexpr int32_t kOutputChannelCount = 2;
// 48000 samples a second divided by 1000. GetPosition multiplies timer counts by it, which makes
// one timer count one millisecond, and it has to agree with the Clock48000 that
// GetCurrentOutputSampleRate reports.
constexpr int64_t kSamplesPerMillisecond = 48;

struct FrameSize {
  int32_t width;
  int32_t height;
};

// The offered formats, in the order the editor lists them: per pass, per size, per rate.
constexpr std::array<std::pair<HWSDK::PixelFormat, HWSDK::ColorSpace>, 3> kFormatPasses = {{
    {HWSDK::PixelFormat::CbYCrY, HWSDK::ColorSpace::YCbCr_709},
    {HWSDK::PixelFormat::CbYCrY, HWSDK::ColorSpace::YCbCr_601},
    {HWSDK::PixelFormat::BGRA, HWSDK::ColorSpace::RGB},
}};
// The stated length must match the entries: with fewer entries the rest would be filled with 0x0
// and offered to the editor as formats.
constexpr std::array<FrameSize, 15> kFrameSizes = {{
    {1920, 1080}, {1280, 720},  {720, 625},   {720, 525},   {3840, 2160},
    {1998, 1080}, {2048, 858},  {2048, 1080}, {2048, 1152}, {2048, 1536},
    {2048, 1556}, {3996, 2160}, {4096, 1716}, {4096, 2160}, {4096, 3112},
}};
// Serves both as the list of offered rates and as the test for accepted ones in IsOfferedRateCode.
// A code added here is read as a whole number of frames per second unless
// Make_FpsInfoQ_From_HostRateCode gets a case for it, as 59, 29 and 23 have.
constexpr std::array<HWSDK::RateCode, 8> kRateCodes = {60, 59, 50, 30, 29, 25, 24, 23};

// Boolean capability types the device answers, and those of them it answers with 1.
constexpr int32_t kFirstBooleanCapability = 1;
constexpr int32_t kLastBooleanCapability = 20;
// The other 14 codes from 1 to 20 are answered too, with the value 0.
constexpr std::array<int32_t, 6> kTrueBooleanCapabilities = {2, 6, 7, 9, 11, 19};

constexpr HWSDK::SystemStatus kSystemStatusOk = static_cast<HWSDK::SystemStatus>(0x7FFFFFFF);

bool IsOfferedRateCode(HWSDK::RateCode rateCode) { return std::ranges::find(kRateCodes, rateCode) != kRateCodes.end(); }

// Hands a buffer that goes no further back to the editor: the two completion calls, whose results
// mean nothing to the device.
void CompleteHostVideoBuffer(HWSDK::IVideo_Buffer* buffer) {
  buffer->SetCompletionPercent(HWSDK::kVideoBufferCompletePercent);
  buffer->SignalCompletion(HWSDK::kVideoBufferStateComplete, 0, 0);
}

// The wrapper takes its own reference and reports the buffer complete when its last holder lets
// go; a buffer that could not be wrapped is reported complete here.
SendroOriginalVideoFrame WrapHostVideoBuffer(SupportedVideoFormat format, HWSDK::IVideo_Buffer* buffer,
                                             VideoSize size) {
  try {
    return SendroOriginalVideoFrame(format, buffer, size);
  } catch (...) {
    // No wrapper exists after the throw, so nobody else would report this buffer. The rethrow then
    // leaves SendVideoToPlayback before its own completion call, which keeps the report from being
    // made twice.
    CompleteHostVideoBuffer(buffer);
    throw;
  }
}

// The pointer is stored as void*, so it must already have the type of the requested face. Each
// base of a class with several bases has its own address, and the editor would otherwise call
// through the wrong table; hence the casts in QueryInterface. The added reference belongs to the
// caller.
template <typename Face>
ACFRESULT AnswerFace(Face* face, void** outInterface) {
  face->AddRef();
  *outInterface = face;
  return ACF_OK;
}

}  // namespace

// Answers nothing when a getter fails, when the rate is not an offered one, or when pixel format
// and colour space do not form a known pair; CbYCrY with RGB is such a case. The frame size plays
// no part, because SendVideoToPlayback reads it from each buffer. The argument must not be null.
std::optional<SupportedVideoFormat> Make_SupportedVideoFormatQ_From_HostVideoFormat(
    HWSDK::IVideo_BasicFormat* videoFormat) {
  HWSDK::PixelFormat pixelFormat{};
  HWSDK::ColorSpace colorSpace{};
  HWSDK::RateCode rateCode = 0;
  if (ACFFAILED(videoFormat->GetPixelFormat(&pixelFormat)) || ACFFAILED(videoFormat->GetColorSpace(&colorSpace)) ||
      ACFFAILED(videoFormat->GetRateCode(&rateCode))) {
    return std::nullopt;
  }
  // Any other rate would set the clock to it: 100000 would be 100000 ticks a second.
  if (!IsOfferedRateCode(rateCode)) return std::nullopt;
  // The three pairs mirror kFormatPasses. A pass added there without a branch here would be listed
  // for the editor and then treated as unsupported once chosen.
  if (pixelFormat == HWSDK::PixelFormat::CbYCrY && colorSpace == HWSDK::ColorSpace::YCbCr_709) {
    return SupportedVideoFormat::CbYCrY_709;
  }
  if (pixelFormat == HWSDK::PixelFormat::CbYCrY && colorSpace == HWSDK::ColorSpace::YCbCr_601) {
    return SupportedVideoFormat::CbYCrY_601;
  }
  if (pixelFormat == HWSDK::PixelFormat::BGRA && colorSpace == HWSDK::ColorSpace::RGB) {
    return SupportedVideoFormat::BGRA;
  }
  return std::nullopt;
}

// The two numbers are the length of a frame as a fraction of a second: code 23 gives 1001/24000,
// about 23.976 frames per second, while 25 goes through the default and gives 1/25.
std::optional<FpsInfo> Make_FpsInfoQ_From_HostRateCode(HWSDK::RateCode rateCode) {
  // Keeps the default branch below from turning an arbitrary number into a rate; a code of 0 would
  // otherwise become 1/0.
  if (!IsOfferedRateCode(rateCode)) return std::nullopt;
  switch (rateCode) {
    case 23: return MakeFpsInfo(1001, 24000);
    case 29: return MakeFpsInfo(1001, 30000);
    case 59: return MakeFpsInfo(1001, 60000);
    default: return MakeFpsInfo(1, rateCode);
  }
}

// ---- Creation and lifetime ----

ACFRESULT DeviceControl::AcquireDeviceControl(HWcommon::IHw_Instance* hwInstance, HWSDK::IErrLog* errLog,
                                              IACFUnknown* unknownHost, HWSDK::IHw_Control** outHwControl,
                                              DeviceControl** outDeviceControl) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::AcquireDeviceControl", [&] {
    // A null error log is answered without a log entry, the other null arguments with one.
    if (errLog == nullptr) return ACF_E_POINTER;
    if (outDeviceControl == nullptr || unknownHost == nullptr || hwInstance == nullptr || outHwControl == nullptr) {
      return TAMSEL_PLUGIN_LOG_ERR(ACF_E_POINTER, "Error Code: ACF_E_POINTER");
    }
    const char* familyName = hwInstance->GetFamilyName();
    // The null test has to come first, since a string_view must not be built from a null pointer.
    // The model name is not looked at here; the component compares family and model afterwards.
    if (familyName == nullptr || std::string_view(familyName) != kFamilyName) {
      return TAMSEL_PLUGIN_LOG_ERR(ACF_E_INVALIDARG, "Error Code: ACF_E_INVALIDARG");
    }
    // Adopts the creation reference. A failed check in the constructor leaves nothing behind and
    // answers ACF_E_UNEXPECTED.
    auto deviceControl = ACFPtr<DeviceControl>::adopt(new DeviceControl(hwInstance, errLog, unknownHost));
    // On success the caller holds two references: the one QueryInterface adds for outHwControl and
    // the creation reference detached into outDeviceControl. The detach comes last, so that a
    // failed query still lets the local pointer release, and thereby destroy, the new object.
    ACFRESULT result = deviceControl->QueryInterface(IID_IHw_Control, reinterpret_cast<void**>(outHwControl));
    if (ACFFAILED(result)) return TAMSEL_PLUGIN_LOG_ERR(result, "Error Code: result");
    *outDeviceControl = deviceControl.detach();
    return ACF_OK;
  });
}

// The component factory has to be obtained before anything else is built, because the versioned
// resources, the video formats, the name and the callback parameters are all made with it. A
// failed check leaves the constructor as an exception, and the members built so far are released.
DeviceControl::DeviceControl(HWcommon::IHw_Instance* hwInstance, HWSDK::IErrLog* errLog, IACFUnknown* unknownHost)
    : _hwInstance(hwInstance), _errorLogger(errLog), _unknownHost(unknownHost) {
  Check(!_hwInstance.isNull());
  Check(!_unknownHost.isNull());
  ACFRESULT result = _unknownHost->QueryInterface(IID_IACFComponentFactory, _componentFactory.outVoidArg());
  Check(ACFSUCCEEDED(result));
  Check(!_componentFactory.isNull());

  for (VersionedResource::Kind kind : {VersionedResource::Kind::Driver, VersionedResource::Kind::Firmware}) {
    // The loop order fixes the positions the enumerator sees: the driver at index 0, the firmware
    // at index 1.
    _versionedResources.push_back(ACFPtr<VersionedResource>::adopt(new VersionedResource(kind, _componentFactory.get())));
  }
  FillVideoFormats();
  _lockedToName = MakeACFStringFromUtf8StdStringView(kLockedToName, _componentFactory.get());
  // Made once and kept; SetNotificationCallback hands this same object to the delegate with each
  // callback it sets.
  result = _componentFactory->CreateInstance(ACFCompID_NotifyParams_TOFCallback, nullptr,
                                             IID_INotifyParams_TOFCallback, _tofCallbackParams.outVoidArg());
  Check(ACFSUCCEEDED(result));
  _timer = CreateHwcTimer(_dummyErrLog, HWcommon::kTimerType_Monotonic);
}

// Members go in reverse order: the preload queue first (its buffers are reported complete while
// the editor's objects are still held), the instance last.
DeviceControl::~DeviceControl() = default;

// Waits for delegate calls in flight. The caller must not hold _preloadedVideoFramesMutex, because
// SendVideoToPlayback locks it inside such a call and the two threads would then wait for each
// other.
void DeviceControl::SetDelegateQ(DeviceControlDelegate* delegateQ) { _delegate.Set(delegateQ); }

// A reference is added for each face handed out, and an unknown id clears the caller's pointer.
ACFRESULT DeviceControl::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  // Several bases carry the unknown face, so one of them has to be picked and kept: callers
  // compare unknown pointers to tell whether two faces belong to one object.
  if (iid == IID_IACFUnknown) return AnswerFace(static_cast<HWSDK::IHw_Control*>(this), outInterface);
  if (iid == IID_IHw_Capabilities) return AnswerFace(static_cast<HWSDK::IHw_Capabilities*>(this), outInterface);
  if (iid == IID_IHw_Check) return AnswerFace(static_cast<HWSDK::IHw_Check*>(this), outInterface);
  if (iid == IID_IHw_Sharing) return AnswerFace(static_cast<HWSDK::IHw_Sharing*>(this), outInterface);
  if (iid == IID_IHw_Control) return AnswerFace(static_cast<HWSDK::IHw_Control*>(this), outInterface);
  if (iid == IID_IVideo_Stream) return AnswerFace(static_cast<HWSDK::IVideo_Stream*>(this), outInterface);
  if (iid == IID_IAudio_Stream) return AnswerFace(static_cast<HWSDK::IAudio_Stream*>(this), outInterface);
  // Answered with the editor's factory and not with this object, so the added reference counts on
  // the factory.
  if (iid == IID_IACFComponentFactory) return AnswerFace(_componentFactory.get(), outInterface);
  *outInterface = nullptr;
  return ACF_E_NOINTERFACE;
}

uint32_t DeviceControl::AddRef() { return static_cast<uint32_t>(ACFInterlockedIncrement(_refCount)); }

uint32_t DeviceControl::Release() {
  // The count is kept in a local because the member is gone after the delete. The decrement is
  // atomic, so of several threads releasing at once just one sees 0.
  int32_t refCount = ACFInterlockedDecrement(_refCount);
  if (refCount == 0) delete this;
  return static_cast<uint32_t>(refCount);
}

// ---- Capabilities and check ----

bool DeviceControl::DetermineCapabilities(HWSDK::CapabilitiesBooleanType type, int* outValue) {
  return GuardHostCallOr("Tamsel::Avid::DeviceControl::DetermineCapabilities", false, [&] {
    // The return value says whether the code is known, the out value what the answer is. Code 2
    // gives true with 1, code 3 gives true with 0, and code 21 gives false with 0. A null out
    // pointer is allowed.
    if (outValue != nullptr) *outValue = 0;
    auto code = static_cast<int32_t>(type);
    if (code < kFirstBooleanCapability || code > kLastBooleanCapability) return false;
    bool isTrue = std::ranges::find(kTrueBooleanCapabilities, code) != kTrueBooleanCapabilities.end();
    if (outValue != nullptr) *outValue = isTrue ? 1 : 0;
    return true;
  });
}

bool DeviceControl::DetermineCapabilities(HWSDK::CapabilitiesSInt32Type type, int* outValue) {
  return GuardHostCallOr("Tamsel::Avid::DeviceControl::DetermineCapabilities", false, [&] {
    // Code 1 is the one integer capability answered, with the value 2; other codes give false and
    // 0.
    bool isAnswered = static_cast<int32_t>(type) == 1;
    if (outValue != nullptr) *outValue = isAnswered ? 2 : 0;
    return isAnswered;
  });
}

// Unlike the two overloads above, this one and the string one below leave the out argument
// unwritten, so the caller has to go by the false.
bool DeviceControl::DetermineCapabilities(HWSDK::CapabilitiesUInt32Type, unsigned int*) { return false; }

bool DeviceControl::DetermineCapabilities(HWSDK::CapabilitiesStringType, IACFString**) { return false; }

ACFRESULT DeviceControl::EnumVersionedResources(HWSDK::IHw_VersionedResourceEnumerator** outEnumerator) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::EnumVersionedResources", [&] {
    if (outEnumerator == nullptr) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_INVALIDARG, "Error Code: ACF_E_INVALIDARG");
    // The local pointer owns the creation reference and QueryInterface adds one for the editor.
    // When the local goes at the end, the editor's reference keeps the enumerator alive. The
    // enumerator reads the list through the count and index methods further down. EnumVideoFormat
    // and EnumSampleRates hand out theirs in the same way.
    auto enumerator = ACFPtr<VersionedResourceEnumerator>::adopt(
        new VersionedResourceEnumerator(static_cast<VersionedResourceEnumeratorSupport*>(this)));
    *outEnumerator = nullptr;
    ACFRESULT result =
        enumerator->QueryInterface(IID_IHw_VersionedResourceEnumerator, reinterpret_cast<void**>(outEnumerator));
    if (ACFFAILED(result) || *outEnumerator == nullptr) return TAMSEL_PLUGIN_LOG_ERR(result, "Error Code: result");
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::SystemCheck(HWSDK::SystemStatus* outStatus, IACFString**) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::SystemCheck", [&] {
    if (outStatus == nullptr) return ACF_E_POINTER;
    *outStatus = kSystemStatusOk;
    return ACF_OK;
  });
}

// ---- Sharing ----

bool DeviceControl::CanHardwareBeShared() { return true; }

ACFRESULT DeviceControl::AcquireHardware() {
  // The device control keeps no flag of its own. Without a delegate the call still succeeds, and
  // nobody is told.
  return GuardHostCall("Tamsel::Avid::DeviceControl::AcquireHardware", [&] {
    _delegate.Call([](DeviceControlDelegate& delegate) { delegate.DeviceControl_HandleHardwareAcquiredFlagUpdated(true); });
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::ReleaseHardware() {
  return GuardHostCall("Tamsel::Avid::DeviceControl::ReleaseHardware", [&] {
    _delegate.Call([](DeviceControlDelegate& delegate) { delegate.DeviceControl_HandleHardwareAcquiredFlagUpdated(false); });
    return ACF_OK;
  });
}

// ---- Control ----

ACFRESULT DeviceControl::SetNotificationCallback(HWSDK::IHWSDKNotification* notification) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::SetNotificationCallback", [&] {
    {
      std::lock_guard lock(_stateMutex);
      // Stored under the lock because ConfigureStream reads it, possibly on another thread; the
      // delegate is told after the lock is gone.
      _notificationQ = notification;
    }
    // Clearing the notification clears the parameters too, so the delegate gets both or neither.
    HWSDK::INotifyParams_TOFCallback* tofCallbackParamsQ = notification != nullptr ? _tofCallbackParams.get() : nullptr;
    _delegate.Call([&](DeviceControlDelegate& delegate) {
      delegate.DeviceControl_SetNotificationCallbackQ(notification, tofCallbackParamsQ);
    });
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::GetHwInstance(HWcommon::IHw_Instance** outInstance) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::GetHwInstance", [&] {
    if (outInstance == nullptr) return ACF_E_POINTER;
    return AnswerFace(_hwInstance.get(), reinterpret_cast<void**>(outInstance));
  });
}

ACFRESULT DeviceControl::GetHardwareCapabilities(HWSDK::IHw_Capabilities** outCapabilities) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::GetHardwareCapabilities", [&] {
    if (outCapabilities == nullptr) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_POINTER, "Error Code: ACF_E_POINTER");
    return QueryInterface(IID_IHw_Capabilities, reinterpret_cast<void**>(outCapabilities));
  });
}

ACFRESULT DeviceControl::OpenYourControlPanel(int64_t, int64_t) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::OpenYourControlPanel", [&] {
    // Every panel, the editor's own included, talks to the control server's port: without the
    // plug-in's own server there, none is opened or pointed to. Without a delegate the plug-in is
    // not running at all.
    bool isControlServerListening = false;
    _delegate.Call([&](DeviceControlDelegate& delegate) {
      // The question and the alert share one delegate call, so the delegate that denies the server
      // is also the one that shows the alert.
      isControlServerListening = delegate.DeviceControl_IsControlServerListening();
      if (!isControlServerListening) delegate.DeviceControl_AsyncShowControlServerUnavailableAlert();
    });
    // A panel that was not opened is no failure to the editor: this path answers ACF_OK as well.
    if (!isControlServerListening) return ACF_OK;
    if (DoesHostSupportInProcessPanels()) {
      _delegate.Call([](DeviceControlDelegate& delegate) { delegate.DeviceControl_AsyncShowConfigureAlert(); });
    } else {
      OpenBundledPanelApp();
    }
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::ConfigureStream(HWSDK::StreamType streamType, HWSDK::StreamMode streamMode) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::ConfigureStream", [&] {
    // Other streams need no preparation; for them the call succeeds without any effect.
    if (streamType != HWSDK::StreamType::VideoStream) return ACF_OK;
    // Streaming opens the preload queue. Any other mode closes it and delivers what it holds, so
    // frames queued for a streaming start that never came are not left waiting.
    if (streamMode == HWSDK::StreamMode::PlayStreaming) {
      BeginQueueingVideoFramesIfNeeded();
    } else {
      EndQueueingVideoFramesIfNeeded();
    }
    if (streamMode == HWSDK::StreamMode::PlaySingleFrame || streamMode == HWSDK::StreamMode::PlayStreaming) {
      ACFPtr<HWSDK::IHWSDKNotification> notificationQ;
      {
        std::lock_guard lock(_stateMutex);
        // The copy takes its own reference under the lock. The object therefore stays alive
        // through the two calls below even if SetNotificationCallback replaces it meanwhile, and
        // the editor may call back into this object without meeting a held mutex.
        notificationQ = _notificationQ;
      }
      if (!notificationQ.isNull()) {
        notificationQ->Notify(HWSDK::kNotificationCode_VideoConfigurationBegin, 0, nullptr);
        notificationQ->Notify(HWSDK::kNotificationCode_VideoConfigurationEnd, 0, nullptr);
      }
    }
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::RegisterStreamForSyncStart(HWSDK::StreamType streamType, HWSDK::StreamMode streamMode) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::RegisterStreamForSyncStart", [&] {
    // For video the preload ends first, but its batch goes to the delegate only after the
    // registration: the first one after an acquisition enables the plug-in's video, which starts
    // the monitor that is to show the batch. Pictures sent meanwhile wait behind the batch.
    std::vector<VideoFrame> preloadedVideoFrames;
    // For other streams the batch stays empty, and both hand-over calls below then do nothing.
    if (streamType == HWSDK::StreamType::VideoStream) preloadedVideoFrames = TakePreloadedVideoFramesIfNeeded();
    ACFRESULT result = ACF_OK;
    try {
      {
        std::lock_guard lock(_stateMutex);
        // When the registration fails, the delegate is not told of it, but the batch is still
        // handed over before the failure is returned.
        result = _streamConfigurations.RegisterToStart(streamType, streamMode);
      }
      if (ACFSUCCEEDED(result)) {
        _delegate.Call(
            [](DeviceControlDelegate& delegate) { delegate.DeviceControl_HandleRegisterStreamForSyncStart(); });
      }
    } catch (...) {
      // Taking the batch has marked a hand-over as under way, and only the hand-over ends that. If
      // it were skipped here, each frame sent later would be put behind a batch that never
      // arrives.
      HandOverPreloadedVideoFrames(std::move(preloadedVideoFrames));
      throw;
    }
    HandOverPreloadedVideoFrames(std::move(preloadedVideoFrames));
    // Folds success codes other than ACF_OK into ACF_OK.
    return ACFFAILED(result) ? result : ACF_OK;
  });
}

ACFRESULT DeviceControl::SyncStartRegisteredStreams(uint64_t requestedStartFrame, uint64_t* outStartFrame) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::SyncStartRegisteredStreams", [&] {
    if (outStartFrame == nullptr) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_POINTER, "Error Code: ACF_E_POINTER");
    // Stays 1 without a delegate. The start frame is the later of the request and the next count:
    // with a count of 120, a request for 100 becomes 121, while a request for 200 stays 200.
    uint64_t nextTofCount = 1;
    _delegate.Call([&](DeviceControlDelegate& delegate) {
      nextTofCount = static_cast<uint64_t>(delegate.DeviceControl_GetTofCount() + 1);
    });
    *outStartFrame = std::max(requestedStartFrame, nextTofCount);

    std::optional<VideoPlaybackMode> startedVideoModeQ;
    {
      std::lock_guard lock(_stateMutex);
      constexpr auto kVideo = HWSDK::StreamType::VideoStream;
      constexpr auto kAudio = HWSDK::StreamType::AudioStream;
      // The second condition passes over a stream that already runs, so a repeated call neither
      // restarts the video nor resets the audio clock.
      if (_streamConfigurations.IsRegisteredToStart(kVideo) && _streamConfigurations.IsStopped(kVideo)) {
        startedVideoModeQ = _streamConfigurations.GetStreamMode(kVideo) == HWSDK::StreamMode::PlaySingleFrame
                                ? VideoPlaybackMode::SingleFrame
                                : VideoPlaybackMode::Streaming;
        ACFRESULT result = _streamConfigurations.MarkAsStarted(kVideo);
        Check(ACFSUCCEEDED(result));
      }
      if (_streamConfigurations.IsRegisteredToStart(kAudio) && _streamConfigurations.IsStopped(kAudio)) {
        ACFRESULT result = _streamConfigurations.MarkAsStarted(kAudio);
        Check(ACFSUCCEEDED(result));
        // Zero point of the audio clock. GetPosition measures from it until StopRegisteredStreams
        // clears it.
        _audioStartTimeQ = _timer->GetCount();
      }
    }
    // The mode was noted under the lock and is passed on after it, so the delegate may call back
    // into the device control.
    if (startedVideoModeQ) {
      _delegate.Call(
          [&](DeviceControlDelegate& delegate) { delegate.DeviceControl_StartVideoPlayback(*startedVideoModeQ); });
    }
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::RegisterStreamForStop(HWSDK::StreamType streamType) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::RegisterStreamForStop", [&] {
    // Comes before the lock, because ending the queue calls the delegate. Frames preloaded for a
    // start that never happened are delivered here.
    if (streamType == HWSDK::StreamType::VideoStream) EndQueueingVideoFramesIfNeeded();
    std::lock_guard lock(_stateMutex);
    return _streamConfigurations.RegisterToStop(streamType);
  });
}

ACFRESULT DeviceControl::StopRegisteredStreams() {
  return GuardHostCall("Tamsel::Avid::DeviceControl::StopRegisteredStreams", [&] {
    bool isVideoStopping = false;
    {
      std::lock_guard lock(_stateMutex);
      if (_streamConfigurations.IsRegisteredToStop(HWSDK::StreamType::AudioStream)) {
        // From here on GetPosition answers 0 again.
        _audioStartTimeQ.reset();
        ACFRESULT result = _streamConfigurations.MarkAsStopped(HWSDK::StreamType::AudioStream);
        Check(ACFSUCCEEDED(result));
      }
      if (_streamConfigurations.IsRegisteredToStop(HWSDK::StreamType::VideoStream)) {
        isVideoStopping = true;
        ACFRESULT result = _streamConfigurations.MarkAsStopped(HWSDK::StreamType::VideoStream);
        Check(ACFSUCCEEDED(result));
      }
    }
    if (isVideoStopping) {
      // No mode at all tells the delegate that playback has ended. The call waits until
      // _stateMutex is released, like the one that starts playback.
      _delegate.Call([](DeviceControlDelegate& delegate) { delegate.DeviceControl_SetVideoPlaybackModeQ(std::nullopt); });
    }
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::LockedToName(IACFString** outName) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::LockedToName", [&] {
    if (outName == nullptr) return ACF_E_INVALIDARG;
    ACFRESULT result = _lockedToName->Copy(kACFStringEncoding_UTF8, outName);
    Check(ACFSUCCEEDED(result));
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::GetStartDelayInFrames(uint32_t* outFrames) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::GetStartDelayInFrames", [&] {
    if (outFrames == nullptr) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_POINTER, "Error Code: ACF_E_POINTER");
    *outFrames = 0;
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::Reset(HWSDK::ResetType resetType, HWSDK::ResetStatus* outStatus) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::Reset", [&] {
    if (outStatus == nullptr) return ACF_E_POINTER;
    // Other reset types have no effect here, yet they are reported as done too.
    if (resetType == HWSDK::ResetType::Buffer) {
      _delegate.Call([](DeviceControlDelegate& delegate) { delegate.DeviceControl_HandleResetBuffers(); });
    }
    *outStatus = HWSDK::ResetStatus::Done;
    return ACF_OK;
  });
}

// ---- Video ----

ACFRESULT DeviceControl::SendVideoToCapture(HWSDK::IVideo_Buffer*) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::SendVideoToCapture", [&] {
    // The capture calls of the video stream fail with a log line, in contrast to the audio input
    // queries below, which succeed with empty values. The next two also clear their out argument,
    // so the caller finds no stale value there.
    DebugLog("Tamsel::DeviceControl::SendVideoToCapture: *** Unexpected ***");
    return TAMSEL_PLUGIN_LOG_ERR(ACF_E_UNEXPECTED, "Error Code: ACF_E_UNEXPECTED");
  });
}

ACFRESULT DeviceControl::GetVideoOverrunCount(uint32_t* outCount) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::GetVideoOverrunCount", [&] {
    if (outCount != nullptr) *outCount = 0;
    DebugLog("Tamsel::DeviceControl::GetVideoOverrunCount: *** Unexpected ***");
    return TAMSEL_PLUGIN_LOG_ERR(ACF_E_UNEXPECTED, "Error Code: ACF_E_UNEXPECTED");
  });
}

ACFRESULT DeviceControl::GetCurrentVideoInputName(IACFString** outName) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::GetCurrentVideoInputName", [&] {
    if (outName != nullptr) *outName = nullptr;
    DebugLog("Tamsel::DeviceControl::GetCurrentVideoInputName: *** Unexpected ***");
    return TAMSEL_PLUGIN_LOG_ERR(ACF_E_UNEXPECTED, "Error Code: ACF_E_UNEXPECTED");
  });
}

ACFRESULT DeviceControl::SendVideoToPlayback(HWSDK::IVideo_Buffer* inputBuffer) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::SendVideoToPlayback", [&] {
    // With a null pointer there is no buffer to report complete, so the check may leave at once.
    Check(inputBuffer);
    // From here on the buffer goes to the delegate, into the preload queue, or back to the editor
    // at once; whichever way, it is reported complete exactly once.
    VideoSize size{0, 0};
    ACFRESULT result = inputBuffer->GetFrameSize(&size.width, &size.height);
    // The size is read from the buffer itself and tested before anything is wrapped. The buffer
    // goes back to the editor here because no wrapper exists yet to do it.
    if (ACFFAILED(result) || !IsVideoSizeValid(size)) {
      DebugLog("Tamsel::Avid::DeviceControl::SendVideoToPlayback: Error: Unusable buffer (size {}x{}, result {})",
               size.width, size.height, DebugDesc(result));
      CompleteHostVideoBuffer(inputBuffer);
      return ACF_E_UNEXPECTED;
    }

    std::optional<SupportedVideoFormat> formatQ;
    {
      std::lock_guard lock(_stateMutex);
      // Copied under the lock: the frame keeps the format in force when it was sent, even if
      // SetOutputFormat changes it a moment later.
      formatQ = _outputVideoFormatQ;
    }
    bool isTaken = false;
    // Without a supported format the buffer is completed below and the call still answers ACF_OK.
    if (formatQ) {
      isTaken = _delegate.Call([&](DeviceControlDelegate& delegate) {
        // Wrapped inside the delegate call, so no wrapper is made when there is no delegate; Call
        // then answers false and the plain completion below applies. Once wrapped, the frame
        // reports completion itself when its last holder lets go.
        VideoFrame videoFrame(WrapHostVideoBuffer(*formatQ, inputBuffer, size));
        // The frame is moved into a queue when this answers true and left untouched when it
        // answers false, so the move to the delegate finds it whole.
        if (!HoldBackVideoFrameIfNeeded(videoFrame)) delegate.DeviceControl_HandleVideoFrame(std::move(videoFrame));
      });
    }
    if (!isTaken) CompleteHostVideoBuffer(inputBuffer);
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::GetVideoUnderrunCount(uint32_t* outCount) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::GetVideoUnderrunCount", [&] {
    if (outCount == nullptr) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_POINTER, "Error Code: ACF_E_POINTER");
    // Remains the answer when there is no delegate to ask.
    int64_t underrunCount = 0;
    _delegate.Call([&](DeviceControlDelegate& delegate) { underrunCount = delegate.DeviceControl_GetVideoUnderrunCount(); });
    *outCount = static_cast<uint32_t>(underrunCount);
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::EnumVideoFormat(HWSDK::IVideo_FormatEnumerator** outEnumerator) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::EnumVideoFormat", [&] {
    if (outEnumerator == nullptr) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_POINTER, "Error Code: ACF_E_POINTER");
    auto enumerator =
        ACFPtr<VideoFormatEnumerator>::adopt(new VideoFormatEnumerator(static_cast<VideoFormatEnumeratorSupport*>(this)));
    *outEnumerator = nullptr;
    ACFRESULT result = enumerator->QueryInterface(IID_IVideo_FormatEnumerator, reinterpret_cast<void**>(outEnumerator));
    if (ACFFAILED(result) || *outEnumerator == nullptr) return TAMSEL_PLUGIN_LOG_ERR(result, "Error Code: result");
    return ACF_OK;
  });
}

// Accepted without a look at it, null included, since nothing is captured.
ACFRESULT DeviceControl::SetInputFormat(HWSDK::IVideo_BasicFormat*) { return ACF_OK; }

ACFRESULT DeviceControl::SetOutputFormat(HWSDK::IVideo_BasicFormat* format) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::SetOutputFormat", [&] {
    if (format == nullptr) return ACF_E_POINTER;
    std::optional<SupportedVideoFormat> formatQ = Make_SupportedVideoFormatQ_From_HostVideoFormat(format);
    {
      std::lock_guard lock(_stateMutex);
      // An unsupported format replaces the earlier one with nothing, so later buffers are
      // completed at once instead of being shown in the old format. The delegate is told of the
      // new format in either case, and the editor gets ACF_OK.
      _outputVideoFormatQ = formatQ;
    }
    if (!formatQ) DebugLog("Tamsel::Avid::DeviceControl::SetOutputFormat: *** Unsupported video format ***");
    _delegate.Call([&](DeviceControlDelegate& delegate) { delegate.DeviceControl_HandleVideoFormatSet(format); });
    return ACF_OK;
  });
}

// ---- Preload queue ----

void DeviceControl::BeginQueueingVideoFramesIfNeeded() {
  // Opening an already open queue starts it afresh. If two frames were queued and streaming is
  // configured again, both are taken out here and the queue begins empty.
  std::vector<VideoFrame> leftoverFrames;
  {
    std::lock_guard lock(_preloadedVideoFramesMutex);
    _isQueueingVideoFrames = true;
    leftoverFrames.swap(_preloadedVideoFrames);
  }
  if (!leftoverFrames.empty()) {
    DebugLog("Tamsel::Avid::DeviceControl::BeginQueueingVideoFramesIfNeeded: *** Removing {} previously queued "
             "video frame(s) ***",
             leftoverFrames.size());
  }
  // Their buffers are reported complete as the frames go, outside the queue's lock.
}

void DeviceControl::EndQueueingVideoFramesIfNeeded() {
  HandOverPreloadedVideoFrames(TakePreloadedVideoFramesIfNeeded());
}

// Ends the preload queue and takes its batch out. From then on, frames the editor sends on another
// thread wait until the batch has been handed over, so none of them overtakes it.
std::vector<VideoFrame> DeviceControl::TakePreloadedVideoFramesIfNeeded() {
  std::vector<VideoFrame> preloadedVideoFrames;
  std::lock_guard lock(_preloadedVideoFramesMutex);
  // The exchange lets one caller take the batch. A second one, or one that comes when no queue was
  // opened, gets an empty vector.
  if (std::exchange(_isQueueingVideoFrames, false)) preloadedVideoFrames.swap(_preloadedVideoFrames);
  // Set under the same lock that closes the queue, so a frame on another thread meets either the
  // open queue or the hand-over and cannot slip between them. It is not set for an empty batch,
  // because HandOverPreloadedVideoFrames returns at once for one and would leave it set.
  if (!preloadedVideoFrames.empty()) _isHandingOverVideoFrames = true;
  return preloadedVideoFrames;
}

// The batch is handed over without the lock held, then the frames sent meanwhile.
void DeviceControl::HandOverPreloadedVideoFrames(std::vector<VideoFrame> preloadedVideoFrames) {
  if (preloadedVideoFrames.empty()) return;
  try {
    // Without a delegate the frames go here, and their buffers back to the editor.
    _delegate.Call([&](DeviceControlDelegate& delegate) {
      delegate.DeviceControl_HandlePreloadedVideoFrames(std::move(preloadedVideoFrames));
    });
    // Ends the hand-over, so it has to follow the batch. It runs without a delegate too, since the
    // mark must be cleared in that case as well.
    HandOverVideoFramesSentMeanwhile();
  } catch (...) {
    DropVideoFramesSentMeanwhile();
    throw;
  }
}

// Frames that may not go to the delegate yet are kept: in the preload queue while the editor
// preloads, or behind the batch being handed over. False when the frame may go on at once.
bool DeviceControl::HoldBackVideoFrameIfNeeded(VideoFrame& videoFrame) {
  std::lock_guard lock(_preloadedVideoFramesMutex);
  // Suppose frames 1 to 3 are queued here and the batch is then taken. Frame 4, sent while the
  // batch is on its way, goes to the second list below; the delegate gets 1 to 3, then 4, and a
  // later frame 5 goes to it directly.
  if (_isQueueingVideoFrames) {
    _preloadedVideoFrames.push_back(std::move(videoFrame));
    return true;
  }
  if (_isHandingOverVideoFrames) {
    _videoFramesSentDuringHandOver.push_back(std::move(videoFrame));
    return true;
  }
  return false;
}

// Delivers the frames sent during the hand-over, in their order, until none is left. The hand-over
// ends under the same lock that finds none left, so every later frame goes on by itself.
void DeviceControl::HandOverVideoFramesSentMeanwhile() {
  for (;;) {
    std::vector<VideoFrame> videoFrames;
    {
      std::lock_guard lock(_preloadedVideoFramesMutex);
      if (_videoFramesSentDuringHandOver.empty()) {
        _isHandingOverVideoFrames = false;
        return;
      }
      // Emptying the list in one swap lets the sender go on adding while this round is delivered;
      // the next round picks up what was added.
      videoFrames.swap(_videoFramesSentDuringHandOver);
    }
    for (VideoFrame& videoFrame : videoFrames) {
      // One call per frame, so a thread that clears the delegate waits for one delivery and not
      // for the whole list. Frames left after that reach nobody and go with the vector.
      _delegate.Call(
          [&](DeviceControlDelegate& delegate) { delegate.DeviceControl_HandleVideoFrame(std::move(videoFrame)); });
    }
  }
}

// After a failed hand-over no frame may wait for it: they go, and their buffers back to the editor.
void DeviceControl::DropVideoFramesSentMeanwhile() {
  // Declared before the lock and so destroyed after it: the frames report their buffers to the
  // editor with the mutex already released.
  std::vector<VideoFrame> videoFrames;
  std::lock_guard lock(_preloadedVideoFramesMutex);
  _isHandingOverVideoFrames = false;
  videoFrames.swap(_videoFramesSentDuringHandOver);
}

// ---- Video formats and versioned resources ----

void DeviceControl::AddVideoFormat(HWSDK::PixelFormat pixelFormat, HWSDK::ColorSpace colorSpace, int32_t width,
                                   int32_t height, HWSDK::RateCode rateCode) {
  ACFPtr<HWSDK::IVideo_BasicFormat> format;
  ACFRESULT result =
      _componentFactory->CreateInstance(ACFCompID_HWSDKVideoFormat, nullptr, IID_IVideo_BasicFormat, format.outVoidArg());
  Check(ACFSUCCEEDED(result));
  // The list is complete before the loop starts, so the nine setters run in the written order and
  // the results are checked afterwards. One failure ends the construction of the device control.
  // Stored size equals frame size, which means no extra lines or columns.
  for (ACFRESULT step : {format->SetPixelFormat(pixelFormat), format->SetColorSpace(colorSpace),
                         format->SetPixelAspectRatio(1, 1), format->SetAlignment(256, 256),
                         format->SetMaximumBufferSize(0x7FFFFFFF), format->SetFrameSize(width, height),
                         format->SetStoredSize(width, height), format->SetRateCode(rateCode),
                         format->SetFieldOrder(0)}) {
    Check(ACFSUCCEEDED(step));
  }
  _videoFormats.push_back(std::move(format));
}

// Makes 3 x 15 x 8 = 360 formats, 120 per pass and 8 per size. Index 0 is 1920x1080 at code 60 in
// the first pass, index 11 (1 x 8 + 3) is 1280x720 at code 30, and index 120 starts the second
// pass. Reordering a table changes what the editor finds at each index.
void DeviceControl::FillVideoFormats() {
  _videoFormats.reserve(kFormatPasses.size() * kFrameSizes.size() * kRateCodes.size());
  for (auto [pixelFormat, colorSpace] : kFormatPasses) {
    for (FrameSize frameSize : kFrameSizes) {
      for (HWSDK::RateCode rateCode : kRateCodes) {
        AddVideoFormat(pixelFormat, colorSpace, frameSize.width, frameSize.height, rateCode);
      }
    }
  }
}

int64_t DeviceControl::GetVideoFormatCount() { return static_cast<int64_t>(_videoFormats.size()); }

// Lends the pointer without adding a reference. An index outside the list throws, and so does a
// negative one, which the cast turns into a huge number. The list is filled in the constructor and
// read here without a lock.
HWSDK::IVideo_BasicFormat* DeviceControl::GetVideoFormatAtIndex(int64_t index) {
  return _videoFormats.at(static_cast<size_t>(index)).get();
}

int64_t DeviceControl::GetVersionedResourceCount() { return static_cast<int64_t>(_versionedResources.size()); }

// Lends its pointer and refuses a bad index in the same way as GetVideoFormatAtIndex.
VersionedResource* DeviceControl::GetVersionedResourceAtIndex(int64_t index) {
  return _versionedResources.at(static_cast<size_t>(index)).get();
}

// ---- Audio ----

ACFRESULT DeviceControl::GetCurrentAudioInputName(IACFString** outName) {
  // The audio input queries from here to GetMeasuredInputSampleRate succeed and report no input:
  // no name, no signal, no channels, rate 0.
  if (outName != nullptr) *outName = nullptr;
  return ACF_OK;
}

ACFRESULT DeviceControl::GetInputSignalPresence(int32_t, int32_t* outPresent) {
  if (outPresent != nullptr) *outPresent = 0;
  return ACF_OK;
}

ACFRESULT DeviceControl::GetCurrentNumInputChannels(int32_t* outChannels) {
  if (outChannels != nullptr) *outChannels = 0;
  return ACF_OK;
}

ACFRESULT DeviceControl::GetMeasuredInputSampleRate(double* outSampleRate) {
  if (outSampleRate != nullptr) *outSampleRate = 0.0;
  return ACF_OK;
}

ACFRESULT DeviceControl::GetCurrentNumOutputChannels(int32_t* outChannels) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::GetCurrentNumOutputChannels", [&] {
    if (outChannels == nullptr) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_POINTER, "Error Code: ACF_E_POINTER");
    *outChannels = kOutputChannelCount;
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::GetCurrentOutputSampleRate(HWSDK::AudioSampleRate* outSampleRate) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::GetCurrentOutputSampleRate", [&] {
    if (outSampleRate == nullptr) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_POINTER, "Error Code: ACF_E_POINTER");
    *outSampleRate = HWSDK::AudioSampleRate::Clock48000;
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::EnumSampleRates(HWSDK::IAudio_SampleRateEnumerator** outEnumerator) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::EnumSampleRates", [&] {
    if (outEnumerator == nullptr) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_INVALIDARG, "Error Code: ACF_E_INVALIDARG");
    auto enumerator = ACFPtr<AudioSampleRateEnumerator>::adopt(new AudioSampleRateEnumerator());
    *outEnumerator = nullptr;
    ACFRESULT result =
        enumerator->QueryInterface(IID_IAudio_SampleRateEnumerator, reinterpret_cast<void**>(outEnumerator));
    if (ACFFAILED(result) || *outEnumerator == nullptr) return TAMSEL_PLUGIN_LOG_ERR(result, "Error Code: result");
    return ACF_OK;
  });
}

// The output rate is always 48 kHz, whatever the editor asks for.
ACFRESULT DeviceControl::SetSampleRate(HWSDK::AudioSampleRate) { return ACF_OK; }

ACFRESULT DeviceControl::InitializeCallbacks(HWSDK::IAudio_Callbacks* callbacks) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::InitializeCallbacks", [&] {
    {
      std::lock_guard lock(_stateMutex);
      // Kept so that StartPlayRecCallbacks can tell whether any were set; null clears them. The
      // delegate gets the same pointer for the actual use.
      _audioCallbacksQ = callbacks;
    }
    _delegate.Call([&](DeviceControlDelegate& delegate) { delegate.DeviceControl_SetAudioCallbacksQ(callbacks); });
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::ConfigureAudioPlayRecordBuffers(int32_t playBufferSize, int32_t* outPlayBufferSize,
                                                         int32_t, int32_t* outPlayBufferCount, int32_t,
                                                         int32_t* outRecordBufferSize, int32_t,
                                                         int32_t* outRecordBufferCount, double, int64_t) {
  // The requested play size is granted as it is, but the count is fixed at 2 whatever was asked,
  // and recording gets nothing. A request for 1024 is answered with 1024, 2, 0 and 0.
  if (outPlayBufferSize != nullptr) *outPlayBufferSize = playBufferSize;
  if (outPlayBufferCount != nullptr) *outPlayBufferCount = 2;
  if (outRecordBufferSize != nullptr) *outRecordBufferSize = 0;
  if (outRecordBufferCount != nullptr) *outRecordBufferCount = 0;
  return ACF_OK;
}

ACFRESULT DeviceControl::StartPlayRecCallbacks() {
  return GuardHostCall("Tamsel::Avid::DeviceControl::StartPlayRecCallbacks", [&] {
    bool hasCallbacks = false;
    {
      std::lock_guard lock(_stateMutex);
      // A repeated start succeeds here without telling the delegate a second time.
      if (std::exchange(_playRecCallbacksRunning, true)) return ACF_OK;
      hasCallbacks = !_audioCallbacksQ.isNull();
    }
    // Missing callbacks are logged, but the start goes on: the running flag stays set and the
    // delegate is told.
    if (!hasCallbacks) {
      DebugLog("Tamsel::Avid::DeviceControl::StartPlayRecCallbacks: *** Error: Missing audio callbacks ***");
    }
    _delegate.Call([](DeviceControlDelegate& delegate) { delegate.DeviceControl_SetAudioCallbacksRunning(true); });
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::StopPlayRecCallbacks() {
  return GuardHostCall("Tamsel::Avid::DeviceControl::StopPlayRecCallbacks", [&] {
    {
      std::lock_guard lock(_stateMutex);
      // Counterpart of the start: without a preceding start there is nothing to end, and the
      // delegate hears nothing.
      if (!std::exchange(_playRecCallbacksRunning, false)) return ACF_OK;
    }
    _delegate.Call([](DeviceControlDelegate& delegate) { delegate.DeviceControl_SetAudioCallbacksRunning(false); });
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::GetEventCounters(int32_t* outPlayEvents, int64_t* outPlaySamples, int32_t* outRecordEvents,
                                          int64_t* outRecordSamples, int32_t* outErrors) {
  // No events are counted, so the counters stay 0 even during playback; progress is read from
  // GetPosition.
  for (int32_t* out : {outPlayEvents, outRecordEvents, outErrors}) {
    if (out != nullptr) *out = 0;
  }
  for (int64_t* out : {outPlaySamples, outRecordSamples}) {
    if (out != nullptr) *out = 0;
  }
  return ACF_OK;
}

ACFRESULT DeviceControl::GetPosition(int64_t* outPosition) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::GetPosition", [&] {
    if (outPosition == nullptr) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_POINTER, "Error Code: ACF_E_POINTER");
    std::optional<int64_t> audioStartTimeQ;
    {
      std::lock_guard lock(_stateMutex);
      // The time is copied under the lock and the position computed from the copy. If audio
      // started at count 1000 and the timer now shows 1250, the position is 250 x 48 = 12000.
      // Within the first count the product is 0 and is raised to 1, so 0 is answered just while no
      // audio is started.
      audioStartTimeQ = _audioStartTimeQ;
    }
    *outPosition = audioStartTimeQ ? std::max<int64_t>((_timer->GetCount() - *audioStartTimeQ) * kSamplesPerMillisecond, 1)
                                   : 0;
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::GetMeterValues(int32_t* inputLevels, int32_t* outputLevels) {
  return GuardHostCall("Tamsel::Avid::DeviceControl::GetMeterValues", [&] {
    // Both arrays need room for two levels. They are zeroed first, so without a delegate the
    // editor reads silence and not leftover values.
    if (inputLevels != nullptr) inputLevels[0] = inputLevels[1] = 0;
    if (outputLevels != nullptr) {
      outputLevels[0] = outputLevels[1] = 0;
      _delegate.Call([&](DeviceControlDelegate& delegate) { delegate.DeviceControl_FillOutputMeters(outputLevels); });
    }
    return ACF_OK;
  });
}

ACFRESULT DeviceControl::GetPassthroughCapabilities(int32_t* outSupported, int32_t* outMinimumLatency,
                                                    int32_t* outMaximumLatency, int32_t* outInputCount,
                                                    int32_t* outOutputCount, float* outMaximumGain) {
  // Zeros throughout: no passthrough is offered, and the two setters below accept their values
  // without effect.
  for (int32_t* out : {outSupported, outMinimumLatency, outMaximumLatency, outInputCount, outOutputCount}) {
    if (out != nullptr) *out = 0;
  }
  if (outMaximumGain != nullptr) *outMaximumGain = 0.0f;
  return ACF_OK;
}

ACFRESULT DeviceControl::SetPassthroughLatency(int32_t, int32_t) { return ACF_OK; }

ACFRESULT DeviceControl::SetPassthroughMixerGains(const float*, int32_t, int32_t) { return ACF_OK; }

ACFRESULT DeviceControl::GetPassthroughMixer(float*, int32_t, int32_t, int32_t* outInputCount,
                                             int32_t* outOutputCount, int64_t* outFlags) {
  // The gain array is left unwritten; counts of 0 tell the caller that it holds nothing.
  if (outInputCount != nullptr) *outInputCount = 0;
  if (outOutputCount != nullptr) *outOutputCount = 0;
  if (outFlags != nullptr) *outFlags = 0;
  return ACF_OK;
}

// None of the four mute calls is implemented. The getters leave their bool unwritten, so a caller
// has to look at the result first.
ACFRESULT DeviceControl::SetMasterMute(bool) { return ACF_E_NOTIMPL; }
ACFRESULT DeviceControl::GetMasterMute(bool*) { return ACF_E_NOTIMPL; }
ACFRESULT DeviceControl::SetOutputMute(int32_t, bool) { return ACF_E_NOTIMPL; }
ACFRESULT DeviceControl::GetOutputMute(int32_t, bool*) { return ACF_E_NOTIMPL; }

}  // namespace Tamsel::Avid
