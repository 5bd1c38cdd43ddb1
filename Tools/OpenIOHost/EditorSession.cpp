/*
 * Drives a plug-in through the life an editor gives it, using fake host objects in place of the
 * editor's own. Start-up runs as a chain in which each step needs what the one before left:
 * registration yields the component id, the id the singleton, the singleton the device control,
 * the control the streams, and the video stream the output format. Playback then goes through the
 * control and both streams. Calls that fail become DeviceError, and shut-down reads flags and null
 * pointers to learn how far start-up came, so it can run after a failure at any step.
 */
#include "EditorSession.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "ACF/ACFPtr.h"
#include "ACF/IACFSingleton.h"
#include "FakeHost/FakeAudioCallbacks.h"
#include "FakeHost/FakeDefinitions.h"
#include "FakeHost/FakeErrLog.h"
#include "FakeHost/FakeHostUnknown.h"
#include "FakeHost/FakeNotificationSink.h"
#include "HWSDK/IAudio_SampleRateEnumerator.h"
#include "HWSDK/IAudio_Stream.h"
#include "HWSDK/IHw_Capabilities.h"
#include "HWSDK/IHw_Check.h"
#include "HWSDK/IHw_Control.h"
#include "HWSDK/IHw_Sharing.h"
#include "HWSDK/IHw_VersionedResourceEnumerator.h"
#include "HWSDK/IPlugin_Setup.h"
#include "HWSDK/IVideo_FormatEnumerator.h"
#include "HWSDK/IVideo_Stream.h"
#include "HWcommon/IHw_Instance.h"
#include "HWcommon/IHw_InstanceEnumeration.h"

namespace Tamsel::OpenIOHost {

namespace {

using HWSDK::StreamMode;
using HWSDK::StreamType;

// The editor's notification of a new time of frame.
constexpr int32_t kTimeOfFrameCode = 0x3000;
// Pictures the editor hands over before the synchronised start.
constexpr int kPreloadedPictures = 3;
// What the editor proposes for its audio play buffers: one 30th of a second at 48 kHz.
constexpr int32_t kAudioPlayBufferSamples = 1600;
// Handed over with the buffer request. SetUpAudioAndNotifications insists on Clock48000 before
// that, so the two rates agree.
constexpr double kAudioSampleRate = 48000.0;

// Sixteen characters are enough: "0x", eight digits and the terminator take eleven.
std::string Hex(ACFRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(result));
  return text;
}

// Throws only on what ACFFAILED counts as a failure. A call that succeeds but leaves its out
// pointer null passes, so callers that need the object test the pointer as well.
void Expect(ACFRESULT result, const char* call) {
  if (ACFFAILED(result)) throw DeviceError(std::string(call) + " failed with " + Hex(result));
}

// Never returns a null pointer: a refused interface and a success without an object both throw,
// with `name` telling the caller which interface it was.
template <typename Face>
ACFPtr<Face> Query(IACFUnknown* object, const acfUID& iid, const char* name) {
  ACFPtr<Face> face;
  Expect(object->QueryInterface(iid, face.outVoidArg()), name);
  if (face.isNull()) throw DeviceError(std::string(name) + " gave no interface");
  return face;
}

// Both the pixel format and the colour space must match, which tells apart formats that share a
// layout but not a colour space. A format that matches no candidate, or cannot answer, gives
// nullopt; that compares unequal to every requested format, so ChooseOutputFormat passes over it.
std::optional<FakeHost::FakePixelFormat> PixelFormatOfFormat(HWSDK::IVideo_BasicFormat* format) {
  HWSDK::PixelFormat pixelFormat{};
  HWSDK::ColorSpace colorSpace{};
  if (ACFFAILED(format->GetPixelFormat(&pixelFormat)) || ACFFAILED(format->GetColorSpace(&colorSpace))) {
    return std::nullopt;
  }
  for (auto candidate : {FakeHost::FakePixelFormat::Uyvy709, FakeHost::FakePixelFormat::Uyvy601,
                         FakeHost::FakePixelFormat::Bgra}) {
    if (FakeHost::PixelFormatOf(candidate) == pixelFormat && FakeHost::ColorSpaceOf(candidate) == colorSpace) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The flags and the nullness of the interface pointers together record how far the session has
// come; ShutDown relies on them, so a new start-up step needs its own trace here if it has to be
// undone.
class EditorSessionImp final : public EditorSession {
 public:
  // Makes only the host's side; no entry point is called before StartUp.
  explicit EditorSessionImp(const PluginEntryPoints& entryPoints)
      : _entryPoints(entryPoints),
        _host(FakeHost::MakeFake<FakeHost::FakeHostUnknown>()),
        _errLog(FakeHost::MakeFake<FakeHost::FakeErrLog>()),
        _notification(FakeHost::MakeFake<FakeHost::FakeNotificationSink>()),
        _audioCallbacks(FakeHost::MakeFake<FakeHost::FakeAudioCallbacks>()) {
    // The editor plays for hours: the fakes keep no history, only the counts below.
    _notification->SetRecording(false);
    _audioCallbacks->SetRecording(false);
    // The handler holds a bare `this`, so the callback must be withdrawn from the device before
    // the session goes; ShutDown does that through SetNotificationCallback(nullptr).
    _notification->SetHandler([this](const FakeHost::FakeNotificationSink::Notification& notification) {
      // A late frame reported while the device is not playing does not count as an underrun.
      if (notification.code == kTimeOfFrameCode && notification.isPlaying && !notification.isOnTime) {
        // Relaxed order is enough, as the count guards no other data.
        _underrunCount.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  // ShutDown throws when a step failed, and an exception leaving a destructor would end the
  // program. After an explicit ShutDown this call returns at once.
  ~EditorSessionImp() override {
    try {
      ShutDown();
    } catch (const std::exception&) {
    }
  }

  // The order is fixed: SetUpComponent needs _componentId, AcquireDevice needs _setup, the format
  // and audio steps need the streams, and SetOutputFormat needs _format.
  void StartUp(const FormatRequest& formatRequest, FakeHost::FakePixelFormat pixelFormat) {
    LoadPlugin();
    SetUpComponent();
    AcquireDevice();
    ChooseOutputFormat(formatRequest, pixelFormat);
    SetUpAudioAndNotifications();
    Expect(_videoStream->SetOutputFormat(_format.get()), "SetOutputFormat");
  }

  // Filled by ChooseOutputFormat and left alone by ShutDown, so it can still be read after the
  // device is released.
  const ChosenFormat& Format() const override { return _chosenFormat; }

  void OpenControlPanel() override { Expect(_control->OpenYourControlPanel(0, 0), "OpenYourControlPanel"); }

  void ConfigurePlayback() override {
    Expect(_control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), "ConfigureStream (video)");
    Expect(_control->ConfigureStream(StreamType::AudioStream, StreamMode::PlayStreaming), "ConfigureStream (audio)");
  }

  void SendPicture(FakeHost::FakeVideoBuffer* buffer) override {
    Expect(_videoStream->SendVideoToPlayback(buffer), "SendVideoToPlayback");
  }

  // Both streams are registered first so that one call starts them together; the audio callbacks
  // start only once that call has succeeded.
  void SyncStart() override {
    Expect(_control->RegisterStreamForSyncStart(StreamType::VideoStream, StreamMode::PlayStreaming),
           "RegisterStreamForSyncStart (video)");
    Expect(_control->RegisterStreamForSyncStart(StreamType::AudioStream, StreamMode::PlayStreaming),
           "RegisterStreamForSyncStart (audio)");
    // The call wants a place for the start frame; nothing here uses the answer.
    uint64_t startFrame = 0;
    Expect(_control->SyncStartRegisteredStreams(0, &startFrame), "SyncStartRegisteredStreams");
    Expect(_audioStream->StartPlayRecCallbacks(), "StartPlayRecCallbacks");
    _isPlaying = true;
  }

  void StopPlayback() override {
    // Makes a second stop, or a stop before any start, do nothing.
    if (!_isPlaying) return;
    // Cleared before the calls, so that ShutDown does not try the stop again after one of them
    // failed.
    _isPlaying = false;
    Expect(_audioStream->StopPlayRecCallbacks(), "StopPlayRecCallbacks");
    Expect(_control->RegisterStreamForStop(StreamType::VideoStream), "RegisterStreamForStop (video)");
    Expect(_control->RegisterStreamForStop(StreamType::AudioStream), "RegisterStreamForStop (audio)");
    Expect(_control->StopRegisteredStreams(), "StopRegisteredStreams");
  }

  int64_t UnderrunCount() const override { return _underrunCount.load(std::memory_order_relaxed); }

  // Every step is taken even when an earlier one failed, so that the plug-in is shut down
  // whatever happened; the first failure is reported at the end.
  bool ShutDown() override {
    // Later calls repeat the stored answer and do not throw the first call's failure again.
    if (_isShutDown) return _canUnload;
    _isShutDown = true;
    std::string firstFailure;
    // The counterpart of Expect for shut-down: it notes a failure instead of throwing, and keeps
    // the earliest because later ones may only follow from it.
    auto step = [&](ACFRESULT result, const char* call) {
      if (ACFFAILED(result) && firstFailure.empty()) firstFailure = std::string(call) + " failed with " + Hex(result);
    };
    // Comes first because stopping needs _control and _audioStream, which are let go below.
    // StopPlayback throws, so its error is caught and noted like the others.
    if (_isPlaying) {
      try {
        StopPlayback();
      } catch (const DeviceError& error) {
        if (firstFailure.empty()) firstFailure = error.what();
      }
    }
    if (!_control.isNull()) step(_control->SetNotificationCallback(nullptr), "SetNotificationCallback");
    if (!_audioStream.isNull()) step(_audioStream->InitializeCallbacks(nullptr), "InitializeCallbacks");
    // A non-null _sharing is not enough to go by: AcquireDevice fetches it well before
    // AcquireHardware succeeds.
    if (_isAcquired) step(_sharing->ReleaseHardware(), "ReleaseHardware");
    _isAcquired = false;
    // The session's references to the device go before the plug-in is disconnected and terminated,
    // and so before it is asked whether it can be unloaded.
    _format = nullptr;
    _videoStream = nullptr;
    _audioStream = nullptr;
    _sharing = nullptr;
    _control = nullptr;
    // _setup and _singleton are kept this long because Disconnect and Term are called through
    // them.
    if (!_setup.isNull()) step(_setup->Disconnect(), "Disconnect");
    _setup = nullptr;
    if (!_singleton.isNull()) step(_singleton->Term(), "Term");
    _singleton = nullptr;
    // Called only if startup succeeded, so the two entry points stay paired.
    if (_isStarted) step(_entryPoints.shutdown(), "ACFShutdown");
    _isStarted = false;
    // The editor lets go of the plug-in's singletons before it asks whether it may unload it.
    _host->SingletonManager().ReleaseAll();
    // Stored before the throw below. If ReleaseHardware failed, for example, the caller gets the
    // exception, and a second ShutDown still returns this answer.
    _canUnload = _entryPoints.canUnloadNow(_host.get()) == ACF_OK;
    if (!firstFailure.empty()) throw DeviceError(firstFailure);
    return _canUnload;
  }

  std::vector<std::string> ErrorLogTexts() const override { return _errLog->ErrorTexts(); }

 private:
  // Registration and start-up through the entry points; the component id comes from the
  // component's definition, as the editor learns it.
  void LoadPlugin() {
    ACFPtr<IACFPluginDefinition> plugin;
    Expect(_entryPoints.registerPlugin(_host.get(), plugin.outArg()), "ACFRegisterPlugin");
    ACFPtr<IACFComponentDefinition> component;
    // Only the component at index 0 is registered and used.
    Expect(_entryPoints.registerComponent(_host.get(), 0, component.outArg()), "ACFRegisterComponent");
    if (component.isNull()) throw DeviceError("ACFRegisterComponent gave no definition");
    // The definition is the host's own object, made by its factory.
    auto values = static_cast<FakeHost::FakeComponentDefinition*>(component.get())->ComponentValues();
    // The registration call can succeed without the definition having been filled in; without its
    // values there is no id to ask for the singleton.
    if (!values) throw DeviceError("the plug-in did not describe its component");
    _componentId = values->componentId;
    Expect(_entryPoints.startup(_host.get()), "ACFStartup");
    // Set only after startup succeeded; a throw further up leaves it false and ShutDown skips the
    // shutdown entry point.
    _isStarted = true;
  }

  void SetUpComponent() {
    ACFPtr<IACFUnknown> component;
    Expect(_host->SingletonManager().GetSingleton(_componentId, IID_IACFUnknown, component.outVoidArg()),
           "the plug-in's singleton");
    // Kept in members before Init and Construct run, so that ShutDown calls Term and Disconnect
    // even when one of those two fails.
    _singleton = Query<IACFSingleton>(component.get(), IID_IACFSingleton, "IACFSingleton");
    _setup = Query<HWSDK::IPlugin_Setup>(component.get(), IID_IPlugin_Setup, "IPlugin_Setup");
    auto enumeration = Query<HWcommon::IHw_InstanceEnumeration>(component.get(), IID_IHw_InstanceEnumeration,
                                                                "IHw_InstanceEnumeration");
    Expect(_singleton->Init(), "Init");
    Expect(_setup->Construct(_errLog.get()), "Construct");
    uint32_t instanceCount = 0;
    Expect(enumeration->GetNumHwInstances(&instanceCount), "GetNumHwInstances");
    // Index 0 is asked for next, which needs at least one instance.
    if (instanceCount == 0) throw DeviceError("the plug-in registered no hardware instance");
    ACFPtr<HWcommon::IHw_Instance> instance;
    Expect(enumeration->GetHwInstance(0, instance.outArg()), "GetHwInstance");
    Expect(enumeration->SelectHwInstance(instance.get()), "SelectHwInstance");
  }

  // What the editor reads of the device before it takes it.
  void AcquireDevice() {
    Expect(_setup->GetHwControl(_control.outArg()), "GetHwControl");
    if (_control.isNull()) throw DeviceError("GetHwControl gave no control");
    // The interfaces below are all queried from the one control object. Those needed for playback
    // or release are kept; capabilities and check are dropped when this method returns.
    _sharing = Query<HWSDK::IHw_Sharing>(_control.get(), IID_IHw_Sharing, "IHw_Sharing");
    _videoStream = Query<HWSDK::IVideo_Stream>(_control.get(), IID_IVideo_Stream, "IVideo_Stream");
    _audioStream = Query<HWSDK::IAudio_Stream>(_control.get(), IID_IAudio_Stream, "IAudio_Stream");
    auto capabilities = Query<HWSDK::IHw_Capabilities>(_control.get(), IID_IHw_Capabilities, "IHw_Capabilities");
    auto check = Query<HWSDK::IHw_Check>(_control.get(), IID_IHw_Check, "IHw_Check");
    // Asks for the types 1 to 20 and uses neither the values nor the results, so a refused
    // question does not stop the start-up.
    for (int32_t type = 1; type <= 20; ++type) {
      int value = 0;
      capabilities->DetermineCapabilities(static_cast<HWSDK::CapabilitiesBooleanType>(type), &value);
    }
    HWSDK::SystemStatus systemStatus{};
    Expect(check->SystemCheck(&systemStatus, nullptr), "SystemCheck");
    ACFPtr<HWSDK::IHw_VersionedResourceEnumerator> resources;
    Expect(check->EnumVersionedResources(resources.outArg()), "EnumVersionedResources");
    // Asked before taking the device, so a refusal here leaves nothing to release.
    if (!_sharing->CanHardwareBeShared()) throw DeviceError("the device cannot be shared");
    Expect(_sharing->AcquireHardware(), "AcquireHardware");
    _isAcquired = true;
  }

  // Takes the first format that fits, in the device's order. "2048x1080p24" passes over a
  // 1920x1080 format at 24, while "1080p24" takes whichever width of that height comes first.
  void ChooseOutputFormat(const FormatRequest& request, FakeHost::FakePixelFormat pixelFormat) {
    ACFPtr<HWSDK::IVideo_FormatEnumerator> formats;
    Expect(_videoStream->EnumVideoFormat(formats.outArg()), "EnumVideoFormat");
    uint32_t count = 0;
    Expect(formats->GetFormatCount(&count), "GetFormatCount");
    for (uint32_t i = 0; i < count; ++i) {
      ACFPtr<HWSDK::IVideo_BasicFormat> format;
      // Failing to step on ends the search with an error, because the enumerator's position is
      // then unknown; a format that cannot give its size or rate is merely skipped.
      Expect(formats->NextFormat(format.outArg()), "NextFormat");
      int32_t width = 0, height = 0;
      HWSDK::RateCode rateCode = 0;
      if (ACFFAILED(format->GetFrameSize(&width, &height)) || ACFFAILED(format->GetRateCode(&rateCode))) continue;
      if (PixelFormatOfFormat(format.get()) != pixelFormat || height != request.height ||
          rateCode != request.rateCode || (request.widthQ && width != *request.widthQ)) {
        continue;
      }
      // The device's own object is kept, since SetOutputFormat takes it back at the end of
      // StartUp.
      _format = format;
      // The width is the device's, as the request may have named none.
      _chosenFormat = ChosenFormat{pixelFormat, width, height, rateCode};
      return;
    }
    throw DeviceError("the device offers no format " + request.text + " in this pixel format");
  }

  void SetUpAudioAndNotifications() {
    ACFPtr<HWSDK::IAudio_SampleRateEnumerator> rates;
    Expect(_audioStream->EnumSampleRates(rates.outArg()), "EnumSampleRates");
    HWSDK::AudioSampleRate rate{};
    // Only the first rate offered is looked at: a device that lists 48 kHz second is refused.
    Expect(rates->NextSampleRate(&rate), "NextSampleRate");
    if (rate != HWSDK::AudioSampleRate::Clock48000) throw DeviceError("the device does not play 48 kHz audio");
    Expect(_audioStream->SetSampleRate(rate), "SetSampleRate");
    int32_t channels = 0;
    Expect(_audioStream->GetCurrentNumOutputChannels(&channels), "GetCurrentNumOutputChannels");
    if (channels != 2) throw DeviceError("the device plays " + std::to_string(channels) + " channels, not 2");
    // Both callback objects belong to the session, which holds them in _notification and
    // _audioCallbacks until after ShutDown has withdrawn them.
    Expect(_control->SetNotificationCallback(_notification.get()), "SetNotificationCallback");
    Expect(_audioStream->InitializeCallbacks(_audioCallbacks.get()), "InitializeCallbacks");
    // Receives the size the device settles on; the session does not read it.
    int32_t playBufferSize = 0;
    Expect(_audioStream->ConfigureAudioPlayRecordBuffers(kAudioPlayBufferSamples, &playBufferSize, 2, nullptr, 0,
                                                         nullptr, 0, nullptr, kAudioSampleRate, 0),
           "ConfigureAudioPlayRecordBuffers");
  }

  // A copy, so the caller's structure may go. The functions it points to are the plug-in's, which
  // must therefore stay loaded until ShutDown has run.
  const PluginEntryPoints _entryPoints;
  ACFPtr<FakeHost::FakeHostUnknown> _host;
  ACFPtr<FakeHost::FakeErrLog> _errLog;
  ACFPtr<FakeHost::FakeNotificationSink> _notification;
  ACFPtr<FakeHost::FakeAudioCallbacks> _audioCallbacks;
  acfUID _componentId{};
  // This and the interface pointers below stay null until their start-up step has run; ShutDown
  // skips the calls through a null one.
  ACFPtr<IACFSingleton> _singleton;
  ACFPtr<HWSDK::IPlugin_Setup> _setup;
  ACFPtr<HWSDK::IHw_Control> _control;
  ACFPtr<HWSDK::IHw_Sharing> _sharing;
  ACFPtr<HWSDK::IVideo_Stream> _videoStream;
  ACFPtr<HWSDK::IAudio_Stream> _audioStream;
  ACFPtr<HWSDK::IVideo_BasicFormat> _format;
  ChosenFormat _chosenFormat{};
  std::atomic<int64_t> _underrunCount{0};
  bool _isStarted = false;
  bool _isAcquired = false;
  bool _isPlaying = false;
  bool _isShutDown = false;
  // Stays false until the plug-in has been asked, so a shut-down cut short never claims that
  // unloading is allowed.
  bool _canUnload = false;
};

}  // namespace

std::unique_ptr<EditorSession> CreateEditorSessionUp(const PluginEntryPoints& entryPoints,
                                                     const FormatRequest& formatRequest,
                                                     FakeHost::FakePixelFormat pixelFormat) {
  // Start-up is kept out of the constructor because a constructor that throws does not run its own
  // destructor, and the plug-in would then stay up.
  auto session = std::make_unique<EditorSessionImp>(entryPoints);
  // A failed start-up shuts down what came up (the destructor) and reports the first failure.
  session->StartUp(formatRequest, pixelFormat);
  return session;
}

}  // namespace Tamsel::OpenIOHost
