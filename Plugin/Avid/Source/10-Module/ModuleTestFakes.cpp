/*
 * Lets a test run the hub on fakes and read back what it did. MakeModule gives the hub the
 * functions from MakeFactories; their create lambdas build fakes that all refer to one
 * ModuleFakes, whose fields steer the answers and whose log puts the events into one sequence. The
 * shared base Recorded logs creation and destruction, the fakes' own methods log calls. Fakes
 * reach the hub through the delegate passed to their factory, on the caller's thread or on a
 * ReportingThread. Alerts, opened URLs and host reports go to separate lists under _desktopMutex.
 * The ModuleFakes must outlive the hub, since lambdas and fakes refer to it until the end.
 */
#include "10-Module/ModuleTestFakes.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "02-Frame/BufferedVideoFrame.h"
#include "02-Frame/VideoFrame.h"
#include "04-Monitors/AudioMonitor.h"
#include "04-Monitors/AudioOutputDeviceManager-Linux.h"
#include "04-Monitors/DisplayManager-Avid-Linux.h"
#include "04-Monitors/VideoMonitorManager.h"
#include "06-Common/AppFocusWatcher.h"
#include "06-Common/GuiStreamer.h"
#include "06-Common/Muxer.h"
#include "06-Common/PanelWatcher.h"
#include "06-Common/SleepWatcher.h"
#include "06-Common/Streamer.h"
#include "06-Common/StreamingModeSwitcher.h"
#include "06-Common/TvuTracker.h"
#include "06-Common/VideoMonitorPipeline-Avid.h"
#include "06-Common/WebServer.h"
#include "Settings/GstreamerSupport.h"

namespace Tamsel::Testing {

// Reporting threads and the test's own thread may add events at the same time. The order in which
// they get the lock is the order the tests later compare.
void ModuleEventLog::Add(std::string event) {
  std::lock_guard lock(_mutex);
  _events.push_back(std::move(event));
}

// Returns a copy made under the lock, so a test can walk the result while reporting threads go on
// adding events.
std::vector<std::string> ModuleEventLog::Events() const {
  std::lock_guard lock(_mutex);
  return _events;
}

// Filters the copy from Events() and takes no lock itself: std::mutex is not recursive, so holding
// _mutex across that call would deadlock. Only the start of the text is compared, so "Streamer."
// does not pick up "GuiStreamer.RestartStreaming()".
std::vector<std::string> ModuleEventLog::EventsStartingWith(std::string_view prefix) const {
  std::vector<std::string> events = Events();
  std::erase_if(events, [&](const std::string& event) { return !event.starts_with(prefix); });
  return events;
}

// Compares whole texts, arguments included: "Muxer.HandleVideoFrame(gui)" does not count the
// "(sendro)" events, and a bare "Muxer." counts nothing.
int ModuleEventLog::Count(std::string_view event) const {
  std::vector<std::string> events = Events();
  return static_cast<int>(std::count(events.begin(), events.end(), event));
}

// Drops the "make" events too, so that a test can look at one phase, such as the shut-down, by
// itself.
void ModuleEventLog::Clear() {
  std::lock_guard lock(_mutex);
  _events.clear();
}

namespace {

const char* OnOff(bool on) { return on ? "true" : "false"; }

// Writes "make <name>" when made and "destroy <name>" when destroyed.
class Recorded {
 public:
  Recorded(ModuleFakes& fakes, std::string name) : _fakes(fakes), _name(std::move(name)) {
    // Throws before anything is logged, and because the constructor does not finish, the
    // destructor does not run either: a failing component leaves neither a "make" nor a "destroy"
    // event. An empty failingFactory matches no fake, as each one passes a non-empty name.
    if (_fakes.failingFactory == _name) throw std::runtime_error("factory failed: " + _name);
    _fakes.log.Add("make " + _name);
  }
  // Runs after the body of the fake's own destructor and after the fake's members are gone. A
  // ReportingThread member has therefore been joined before "destroy <name>" is logged, and
  // whatever a fake still does in its destructor comes earlier in the log.
  ~Recorded() { _fakes.log.Add("destroy " + _name); }
  // A copy would log a second "destroy" for a single "make" and upset the order checks.
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;

 protected:
  // The call text is passed as an argument, not as format text, so braces in it, as in the window
  // frame "{{10,20},{640,360}}", reach the log unchanged.
  void Log(std::string_view call) { _fakes.log.Add(fmt::format("{}.{}", _name, call)); }

  ModuleFakes& _fakes;

 private:
  std::string _name;
};

// A thread that calls `report` over and over while `enabled`, from its start until it is destroyed.
class ReportingThread {
 public:
  // The thread starts inside the constructor, so reports can reach the delegate before the owning
  // fake is complete and before its factory has returned. It captures `this`, which stays valid
  // because the atomic member makes the class neither copyable nor movable.
  ReportingThread(bool enabled, std::function<void()> report) {
    if (enabled)
      _thread = std::thread([this, report = std::move(report)] {
        while (!_stop) report();
      });
  }
  // The loop looks at the flag only between two reports, so this waits until a report in progress
  // has returned. Code that destroys the owner while holding a lock which the report needs would
  // wait forever.
  ~ReportingThread() {
    _stop = true;
    // With reporting disabled no thread was started, and join() would throw. A started one must be
    // joined, because destroying a joinable std::thread ends the process.
    if (_thread.joinable()) _thread.join();
  }

 private:
  // Atomic because the destroying thread writes it while the reporting thread reads it.
  std::atomic<bool> _stop = false;
  std::thread _thread;
};

// Nothing is drawn into the buffer: the fakes look at a frame's kind at most, not at its pixels.
BufferedVideoFrame MakePicture() { return BufferedVideoFrame(ProvideVideoFrameBufferSp()); }

class FakeAudioOutputDeviceManager final : public AudioOutputDeviceManager, Recorded {
 public:
  explicit FakeAudioOutputDeviceManager(ModuleFakes& fakes) : Recorded(fakes, "AudioOutputDeviceManager") {}
  // A failed read empties both outputs, so old contents of the caller's variables cannot pass for
  // a result. The return value alone tells "there are no devices" from "the list could not be
  // read".
  bool FillDevices(std::vector<AudioOutputDevice>* devicesPtr,
                   std::optional<AudioOutputDevice>* defaultDeviceQPtr) override {
    *devicesPtr = _fakes.devicesRead ? _fakes.devices : std::vector<AudioOutputDevice>{};
    *defaultDeviceQPtr = _fakes.devicesRead ? _fakes.defaultDeviceQ : std::nullopt;
    return _fakes.devicesRead;
  }
};

class FakeDisplayManager final : public DisplayManager, Recorded {
 public:
  explicit FakeDisplayManager(ModuleFakes& fakes) : Recorded(fakes, "DisplayManager") {}
  // Follows the same rule as FillDevices: an empty list with true means no displays, an empty list
  // with false means not read.
  bool FillDisplays(std::vector<Display>* displaysPtr) override {
    *displaysPtr = _fakes.displaysRead ? _fakes.displays : std::vector<Display>{};
    return _fakes.displaysRead;
  }
};

class FakeHostHandler final : public HostHandler, Recorded {
 public:
  // When enabled, one round of reports carries a picture, a frame rate, a clock start, a status
  // with video and audio on, a clock stop and a default status. Repeating it keeps the hub
  // switching between a running and a standing clock while other calls come in.
  FakeHostHandler(ModuleFakes& fakes, HostHandlerDelegate* delegate)
      : Recorded(fakes, "HostHandler"), _reports(fakes.componentsKeepReporting, [delegate] {
          delegate->HostHandler_HandleVideoFrame(VideoFrame(VideoFrameKind::Sendro, MakePicture()));
          delegate->HostHandler_SetFpsInfo(FpsInfo{});
          delegate->HostHandler_StartClock();
          delegate->HostHandler_HandlePluginStatusChanged(PluginStatus{.videoEnabled = true, .audioEnabled = true});
          delegate->HostHandler_StopClock();
          delegate->HostHandler_HandlePluginStatusChanged(PluginStatus{});
        }) {}
  // The data belongs to the ModuleFakes, so the pointer outlives this handler and a test can read
  // or prepare the data directly.
  HostHandlerSharedData* GetSharedDataPtr() override { return &_fakes.hostSharedData; }

 private:
  ReportingThread _reports;
};

class FakeGstreamerSupport final : public GstreamerSupport, Recorded {
 public:
  explicit FakeGstreamerSupport(ModuleFakes& fakes) : Recorded(fakes, "GstreamerSupport") {}
};

// Acts as the real one where the hub relies on it: a capture that cannot be set up is reported on
// the caller's thread.
class FakeGuiStreamer final : public GuiStreamer::Instance, Recorded {
 public:
  FakeGuiStreamer(ModuleFakes& fakes, GuiStreamer::InstanceDelegate* delegate)
      : Recorded(fakes, "GuiStreamer"),
        _delegate(delegate),
        _reports(fakes.componentsKeepReporting, [delegate] { delegate->GuiStreamer_HandleVideoFrame(MakePicture()); }) {
  }
  void RequestShareableContent() override { Log("RequestShareableContent()"); }
  void StartStreamingIfNeeded() override {
    Log("StartStreamingIfNeeded()");
    // The error arrives before this method returns, so the hub's handler runs nested inside the
    // hub's own call. The start event is already logged by then, and what the handler does to
    // other fakes follows it.
    if (_fakes.captureSetUpFails) {
      _delegate->GuiStreamer_HandleError(GuiStreamer::ErrorKind::AddStreamOutputFailed, "no output");
    }
  }
  void StopStreamingIfNeeded() override { Log("StopStreamingIfNeeded()"); }
  void RestartStreaming() override { Log("RestartStreaming()"); }
  void UpdateFps(const FpsInfo& fpsInfo) override { Log(fmt::format("UpdateFps({})", fpsInfo.fps)); }

 private:
  GuiStreamer::InstanceDelegate* _delegate;
  // As the last member it is started after the others are initialized and joined before they are
  // destroyed.
  ReportingThread _reports;
};

class FakeVideoMonitorManager final : public VideoMonitorManager, Recorded {
 public:
  explicit FakeVideoMonitorManager(ModuleFakes& fakes) : Recorded(fakes, "VideoMonitorManager") {}
  // A fixed number that is easy to find again: if the hub passes this handle on, the pipeline fake
  // logs "VideoMonitorPipeline.Start(42)".
  VideoMonitorWindowHandle GetWindowHandle() override { return VideoMonitorWindowHandle{.contentViewId = 42}; }
  void HandlePluginEnabledFlagPotentiallyChanged(bool pluginEnabled) override {
    Log(fmt::format("HandlePluginEnabledFlagPotentiallyChanged({})", OnOff(pluginEnabled)));
  }
  void SetDisplays(std::vector<Display> displays) override { Log(fmt::format("SetDisplays({})", displays.size())); }
  void HandleHostWindowDisplayUidPotentiallyChanged(const std::string& uid) override {
    Log(fmt::format("HandleHostWindowDisplayUidPotentiallyChanged({})", uid));
  }
  void SetConfigDisplayUid(const std::string& uid) override { Log(fmt::format("SetConfigDisplayUid({})", uid)); }
  void SetConfigWindowFrameQe(const std::string& frameText) override {
    Log(fmt::format("SetConfigWindowFrameQe({})", frameText));
  }
};

class FakeAudioMonitor final : public AudioMonitor, Recorded {
 public:
  explicit FakeAudioMonitor(ModuleFakes& fakes) : Recorded(fakes, "AudioMonitor") {}
  void SetAudioOutputDeviceQ(const Config& /*config*/,
                             const std::optional<AudioOutputDevice>& audioOutputDeviceQ) override {
    // "none" is logged when the hub passes no device, which is how the tests see that monitoring
    // has nowhere to play.
    Log(fmt::format("SetAudioOutputDeviceQ({})", audioOutputDeviceQ ? audioOutputDeviceQ->uid : "none"));
  }
  void HandlePlaybackWillStart() override { Log("HandlePlaybackWillStart()"); }
  void HandlePlaybackDidStop() override { Log("HandlePlaybackDidStop()"); }
  void PushAudioFrame(const AudioFrame& /*audioFrame*/) override { Log("PushAudioFrame()"); }
  void UpdateVolume(const Config& config) override { Log(fmt::format("UpdateVolume({})", config.volume)); }
};

// Asks for the window's handle inside Start, as the real one does.
class FakeVideoMonitorPipeline final : public VideoMonitorPipeline, Recorded {
 public:
  FakeVideoMonitorPipeline(ModuleFakes& fakes, VideoMonitorPipelineDelegate* delegate)
      : Recorded(fakes, "VideoMonitorPipeline"), _delegate(delegate) {}
  // The handle is fetched before the event is logged, so the number in the event is what the hub
  // answered at that moment. The hub has to cope with this nested call while it is starting the
  // pipeline.
  void Start() override {
    Log(fmt::format("Start({})", _delegate->VideoMonitorPipeline_GetVideoMonitorWindowHandle().contentViewId));
  }
  void Stop() override { Log("Stop()"); }
  void PushVideoFrame(VideoFrame /*videoFrame*/) override { Log("PushVideoFrame()"); }
  void HandleVideoMonitorWindowAppeared() override { Log("HandleVideoMonitorWindowAppeared()"); }
  void HandleClockTick() override { Log("HandleClockTick()"); }

 private:
  VideoMonitorPipelineDelegate* _delegate;
};

class FakeStreamer final : public Streamer, Recorded {
 public:
  explicit FakeStreamer(ModuleFakes& fakes) : Recorded(fakes, "Streamer") {}
  // The ids count up from 1, as lastStartId begins at 0; the counter sits in the ModuleFakes,
  // where a test can read it. This fake reports no progress by itself: a later status has to come
  // from the test through the hub's StreamerDelegate.
  std::pair<int64_t, StreamingStatus> Start(const Config& /*config*/, double fps) override {
    Log(fmt::format("Start({})", fps));
    return {++_fakes.lastStartId, StreamingStatus::StartingUp};
  }
  StreamingStatus Stop() override {
    Log("Stop()");
    return StreamingStatus::NotStreaming;
  }
  void PushFrame(const VideoFrame& /*videoFrame*/, const AudioFrame& /*audioFrame*/) override { Log("PushFrame()"); }
  void UpdateBitrates(const Config& config, bool updateVideoBitrate, bool updateAudioBitrate) override {
    Log(fmt::format("UpdateBitrates({}, {}, {}, {})", config.videoBitrate, config.audioBitrate,
                    OnOff(updateVideoBitrate), OnOff(updateAudioBitrate)));
  }
  void UpdateFps(double fps) override { Log(fmt::format("UpdateFps({})", fps)); }
  void UpdateVolume(const Config& config) override { Log(fmt::format("UpdateVolume({})", config.volume)); }
};

// Acts as the real muxer towards the hub: asks for the shared data and reports the capture frame
// rate when made, and asks for the streamer's start and stop from inside SetUserStreaming.
class FakeMuxer final : public Muxer, Recorded {
 public:
  FakeMuxer(ModuleFakes& fakes, MuxerDelegate* delegate)
      : Recorded(fakes, "Muxer"),
        _delegate(delegate),
        _reports(fakes.componentsKeepReporting, [delegate] { delegate->Muxer_HandleClockTick(); }) {
    // The muxer's factory has not returned yet, so the hub must answer these calls without using
    // its muxer. With reporting enabled, clock ticks can come even earlier, because _reports is
    // initialized before this body runs.
    _delegate->Muxer_GetSharedDataPtr();
    _delegate->Muxer_SetGuiStreamerFpsInfo(FpsInfo{});
  }
  void SetNotificationCallbackQ(HWSDK::IHWSDKNotification* notificationQ,
                                HWSDK::INotifyParams_TOFCallback* /*tofCallbackParamsQ*/) override {
    // Logs whether a pointer was given and not its address, which could differ from run to run.
    Log(fmt::format("SetNotificationCallbackQ({})", notificationQ ? "set" : "null"));
  }
  void SetAudioCallbacksQ(HWSDK::IAudio_Callbacks* audioCallbacksQ) override {
    Log(fmt::format("SetAudioCallbacksQ({})", audioCallbacksQ ? "set" : "null"));
  }
  void SetSendroFpsInfo(const FpsInfo& fpsInfo) override { Log(fmt::format("SetSendroFpsInfo({})", fpsInfo.fps)); }
  void SetSendroVideoUnavailable(bool unavailable) override {
    Log(fmt::format("SetSendroVideoUnavailable({})", OnOff(unavailable)));
  }
  void SetPotentiallyPendingTvu(bool pending) override {
    Log(fmt::format("SetPotentiallyPendingTvu({})", OnOff(pending)));
  }
  void SetEffectiveStreamingMode(EffectiveStreamingMode mode) override {
    Log(fmt::format("SetEffectiveStreamingMode({})", mode == EffectiveStreamingMode::Gui ? "gui" : "sendro"));
  }
  void SetUserStreaming(bool on) override {
    Log(fmt::format("SetUserStreaming({})", OnOff(on)));
    // The exchange stores the new value and yields the old one, so a repeated request is logged
    // but goes no further. Starting from false: true asks for the streamer's start, a second true
    // returns here, and false then asks for the stop. The flag changes before the delegate is
    // called, so a nested request with the same value returns here as well.
    if (on == std::exchange(_userStreaming, on)) return;
    if (on) {
      _startupIdQ = _delegate->Muxer_StartStreamer(29.97);
    } else {
      _startupIdQ.reset();
      _delegate->Muxer_StopStreamer();
    }
  }
  void HandleStreamingStartupReadyToReceiveFrames(int64_t startupId) override {
    Log(fmt::format("HandleStreamingStartupReadyToReceiveFrames({})", startupId));
  }
  void SetAudioMonitorEnabled(bool enabled) override { Log(fmt::format("SetAudioMonitorEnabled({})", OnOff(enabled))); }
  void StartClock() override { Log("StartClock()"); }
  void StopClock() override { Log("StopClock()"); }
  void HandleVideoFrame(VideoFrame videoFrame) override {
    Log(fmt::format("HandleVideoFrame({})", videoFrame.GetKind() == VideoFrameKind::Gui ? "gui" : "sendro"));
  }
  void HandlePreloadedVideoFrames(std::vector<VideoFrame> videoFrames) override {
    Log(fmt::format("HandlePreloadedVideoFrames({})", videoFrames.size()));
  }
  void Clear() override { Log("Clear()"); }
  void HandleResetBuffers() override { Log("HandleResetBuffers()"); }

 private:
  MuxerDelegate* _delegate;
  bool _userStreaming = false;
  std::optional<int64_t> _startupIdQ;
  ReportingThread _reports;
};

class FakeWebServer final : public WebServer, Recorded {
 public:
  FakeWebServer(ModuleFakes& fakes, WebServerDelegate* delegate) : Recorded(fakes, "WebServer"), _delegate(delegate) {}
  // The body runs before Recorded logs "destroy WebServer", so these requests reach the hub while
  // this object still exists. Both directions are sent because the start would be a change for a
  // hub that is not streaming, and the stop for one that is.
  ~FakeWebServer() override {
    if (!_fakes.webServerRequestsWhileDestroyed) return;
    _delegate->WebServer_BgSetUserStreaming(true);
    _delegate->WebServer_BgSetUserStreaming(false);
    _delegate->WebServer_BgHandlePanelStartedWatchingCombined();
  }
  int GetPortQz() override { return _fakes.webServerPort; }
  void HandleCombinedChanged() override { Log("HandleCombinedChanged()"); }

 private:
  WebServerDelegate* _delegate;
};

class FakePanelWatcher final : public PanelWatcher, Recorded {
 public:
  explicit FakePanelWatcher(ModuleFakes& fakes) : Recorded(fakes, "PanelWatcher") {}
  void HandlePanelStartedWatchingCombined() override { Log("HandlePanelStartedWatchingCombined()"); }
  void HandlePanelStoppedWatchingCombined() override { Log("HandlePanelStoppedWatchingCombined()"); }
};

// Reads the settings once when made, as the real one does.
class FakeStreamingModeSwitcher final : public StreamingModeSwitcher, Recorded {
 public:
  // The delegate is called from the constructor, so the hub must have its settings ready before it
  // makes this component. The logged delay shows which settings it handed out at that point.
  FakeStreamingModeSwitcher(ModuleFakes& fakes, StreamingModeSwitcherDelegate* delegate)
      : Recorded(fakes, "StreamingModeSwitcher") {
    Config config;
    delegate->StreamingModeSwitcher_FillConfig(&config);
    Log(fmt::format("FillConfig({})", config.streamingModeSwitchDelayMs));
  }
  void HandleClockStarted() override { Log("HandleClockStarted()"); }
  void HandleClockStopped() override { Log("HandleClockStopped()"); }
};

class FakeSleepWatcher final : public SleepWatcher, Recorded {
 public:
  explicit FakeSleepWatcher(ModuleFakes& fakes) : Recorded(fakes, "SleepWatcher") {}
};

class FakeAppFocusWatcher final : public AppFocusWatcher, Recorded {
 public:
  explicit FakeAppFocusWatcher(ModuleFakes& fakes) : Recorded(fakes, "AppFocusWatcher") {}
  bool IsAppActive() override { return false; }
};

class FakeTvuTracker final : public TvuTracker, Recorded {
 public:
  explicit FakeTvuTracker(ModuleFakes& fakes) : Recorded(fakes, "TvuTracker") {}
  void PrepareForDestruction() override { Log("PrepareForDestruction()"); }
  // The logged names leave out the ModuleInstanceMutexLocked_ prefix. The fake neither takes a
  // lock nor checks that one is held.
  void ModuleInstanceMutexLocked_SetSendroVideoUnavailable(bool unavailable) override {
    Log(fmt::format("SetSendroVideoUnavailable({})", OnOff(unavailable)));
  }
  void ModuleInstanceMutexLocked_HandlePluginVideoBecameDisabled() override {
    Log("HandlePluginVideoBecameDisabled()");
  }
  void ModuleInstanceMutexLocked_HandleSendroVideoFrameReceived() override { Log("HandleSendroVideoFrameReceived()"); }
  void ModuleInstanceMutexLocked_HandleUserStreamingFlagPotentiallyChanged(bool isUserStreaming) override {
    Log(fmt::format("HandleUserStreamingFlagPotentiallyChanged({})", OnOff(isUserStreaming)));
  }
  void ModuleInstanceMutexLocked_HandleStreamingStatusChangedToStreaming() override {
    Log("HandleStreamingStatusChangedToStreaming()");
  }
  void HandleDoNotShowTvuAlertAgain() override { Log("HandleDoNotShowTvuAlertAgain()"); }
};

}  // namespace

ModuleFakes::ModuleFakes() = default;
ModuleFakes::~ModuleFakes() = default;

std::unique_ptr<Module> ModuleFakes::MakeModule() {
  // The hub is the delegate of everything it makes; the handlers are reached through its bases.
  std::unique_ptr<Module> module = CreateModuleUp(nullptr, nullptr, MakeFactories());
  // Until a hub has been made successfully this stays null, and ModuleAs then returns null too,
  // since dynamic_cast of a null pointer gives null. The caller owns the hub; this is only a view
  // of it.
  _moduleQ = module.get();
  return module;
}

// Can be used without MakeModule by a test that wants to replace single entries before it creates
// the hub itself. _moduleQ is not set on that path, so ModuleAs cannot be used there.
ModuleFactories ModuleFakes::MakeFactories() {
  ModuleFactories factories;
  factories.doesConfigFileExist = [this] { return configFile.has_value(); };
  // Dereferences the optional, so it may be called only when doesConfigFileExist has returned
  // true.
  factories.readConfig = [this] { return *configFile; };
  // Counts each write, even one with unchanged contents, so a test can tell "not written" from
  // "written again with the same settings".
  factories.writeConfig = [this](const Config& config) {
    configFile = config;
    ++configWrites;
  };

  factories.asyncShowAlert = [this](AlertStyle style, const char* title, const char* message,
                                    std::optional<double> delaySecondsQ) {
    // The record holds strings, so the texts are copied and stay valid after the hub's pointers
    // are gone.
    Record({"alert", style, title, message, delaySecondsQ});
  };
  factories.asyncShowAlertWithCheckbox = [this](AlertStyle style, const char* title, const char* message,
                                                const char* checkboxTitle, std::optional<double> delaySecondsQ,
                                                std::function<void(bool)> callback) {
    // The checkbox title is folded into the message: message "A" with checkbox "B" is recorded as
    // "A [B]".
    Record({"checkbox", style, title, fmt::format("{} [{}]", message, checkboxTitle), delaySecondsQ});
    // A newer checkbox alert replaces the callback of the one before. Nothing here calls it, so
    // the alert stays unanswered until the test does.
    lastCheckboxCallback = std::move(callback);
  };
  factories.asyncShowErrorAlertWithSystemPreferencesButton =
      [this](const char* title, const char* message, const char* /*buttonTitle*/, const char* /*urlText*/) {
        // The button's title and URL are not recorded, so comparing alerts says nothing about
        // them.
        Record({"settings", AlertStyle::Error, title, message, std::nullopt});
      };
  factories.openUrlInBrowser = [this](const char* urlText) {
    std::lock_guard lock(_desktopMutex);
    _openedUrls.emplace_back(urlText);
  };
  factories.reportControlServerPortToHost = [this](int portQz) {
    std::lock_guard lock(_desktopMutex);
    _hostReports.push_back(fmt::format("ControlServerPort({})", portQz));
  };
  factories.reportStreamingStatusToHost = [this](StreamingStatus status) {
    std::lock_guard lock(_desktopMutex);
    _hostReports.push_back(fmt::format("StreamingStatus({})", static_cast<int>(status)));
  };

  // The delegate is ignored because this fake makes no reports; a test plays a change of displays
  // by calling the hub through ModuleAs.
  factories.createDisplayManagerUp = [this](DisplayManagerDelegate*) {
    return std::make_unique<FakeDisplayManager>(*this);
  };
  factories.createHostHandlerUp = [this](IACFUnknown*, IACFSingletonManager*, HostHandlerDelegate* delegate) {
    return std::make_unique<FakeHostHandler>(*this, delegate);
  };
  factories.createGstreamerSupportUp = [this] { return std::make_unique<FakeGstreamerSupport>(*this); };
  // The two branches return different unique_ptr types, hence the spelled-out return type. The
  // real manager does not derive from Recorded, so with a window factory the log has no "make
  // VideoMonitorManager" event.
  factories.createVideoMonitorManagerUp =
      [this](VideoMonitorManagerDelegate* delegate) -> std::unique_ptr<VideoMonitorManager> {
    if (videoMonitorWindowFactory) return CreateVideoMonitorManagerUp(delegate, videoMonitorWindowFactory);
    return std::make_unique<FakeVideoMonitorManager>(*this);
  };
  factories.createGuiStreamerUp = [this](GuiStreamer::InstanceDelegate* delegate) {
    return std::make_unique<FakeGuiStreamer>(*this, delegate);
  };
  factories.createStreamerUp = [this](StreamerDelegate*) { return std::make_unique<FakeStreamer>(*this); };
  factories.createAudioMonitorUp = [this] { return std::make_unique<FakeAudioMonitor>(*this); };
  factories.createMuxerUp = [this](MuxerDelegate* delegate) { return std::make_unique<FakeMuxer>(*this, delegate); };
  factories.createVideoMonitorPipelineUp = [this](VideoMonitorPipelineDelegate* delegate) {
    return std::make_unique<FakeVideoMonitorPipeline>(*this, delegate);
  };
  factories.createAudioOutputDeviceManagerUp = [this](AudioOutputDeviceManagerDelegate*) {
    return std::make_unique<FakeAudioOutputDeviceManager>(*this);
  };
  factories.createWebServerUp = [this](WebServerDelegate* delegate) {
    return std::make_unique<FakeWebServer>(*this, delegate);
  };
  factories.createPanelWatcherUp = [this](PanelWatcherDelegate*) { return std::make_unique<FakePanelWatcher>(*this); };
  factories.createStreamingModeSwitcherUp = [this](StreamingModeSwitcherDelegate* delegate) {
    return std::make_unique<FakeStreamingModeSwitcher>(*this, delegate);
  };
  factories.createSleepWatcherUp = [this](SleepWatcherDelegate*) { return std::make_unique<FakeSleepWatcher>(*this); };
  factories.createAppFocusWatcherUp = [this](AppFocusWatcherDelegate*) {
    return std::make_unique<FakeAppFocusWatcher>(*this);
  };
  factories.createTvuTrackerUp = [this](TvuTrackerDelegate*) { return std::make_unique<FakeTvuTracker>(*this); };
  return factories;
}

// The Display gets only a raw pointer, so _screens keeps the screen alive for as long as the
// ModuleFakes exists; otherwise it would be deleted on return. Displays made here must not be used
// after that.
Display ModuleFakes::MakeDisplay(std::string name, uint32_t screenNumber) {
  auto screen = std::make_shared<NativeScreen>(nullptr, std::move(name), screenNumber, screenNumber);
  _screens.push_back(screen);
  return Display(screen.get());
}

// Hands out a copy under the lock, like the two getters below, because the hub may report from
// another thread.
std::vector<ShownAlert> ModuleFakes::ShownAlerts() const {
  std::lock_guard lock(_desktopMutex);
  return _shownAlerts;
}

std::vector<std::string> ModuleFakes::OpenedUrls() const {
  std::lock_guard lock(_desktopMutex);
  return _openedUrls;
}

std::vector<std::string> ModuleFakes::HostReports() const {
  std::lock_guard lock(_desktopMutex);
  return _hostReports;
}

// Shared by the three alert factories. Alerts are kept apart from the event log, so a test cannot
// read their order relative to component events.
void ModuleFakes::Record(ShownAlert alert) {
  std::lock_guard lock(_desktopMutex);
  _shownAlerts.push_back(std::move(alert));
}

}  // namespace Tamsel::Testing
