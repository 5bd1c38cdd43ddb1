// Settings changes from the panel and from the monitoring components, the alert queue and the
// pages the panel opens, on recording fakes of every component.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "01-Base1/Check.h"
#include "10-Module/ModuleImp.h"
#include "10-Module/ModuleTestFakes.h"
#include "BuildSettings.h"

namespace Tamsel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Testing::MakeAudioOutputDevice;
using Testing::ModuleTest;

// Drives a started hub as its components would, with settings posted by the panel, device and
// display changes, monitor window reports and the muxer's calls, and checks what the fakes
// recorded. Three records carry the results: the ordered event log, the count of settings writes
// and the last settings written. The first fixture starts the hub in SetUp and clears the log, so
// a test sees its own events alone. The second leaves the start to the test and puts a queued
// window under the real monitor manager, so a requested change shows only once the queue has run.
class ModuleSettingsTest : public ModuleTest {
 protected:
  // The devices are set before StartModule, so the hub can find both while it starts. The log is
  // cleared and the write count taken after the start, so that whatever the start logs or writes
  // does not count against a test.
  void SetUp() override {
    _fakes.devices = {MakeAudioOutputDevice("Speakers", "sink-a"), MakeAudioOutputDevice("Headphones", "sink-b")};
    _fakes.defaultDeviceQ = _fakes.devices[0];
    StartModule();
    _fakes.log.Clear();
    _writesAtStart = _fakes.configWrites;
  }

  AudioOutputDeviceManagerDelegate& Devices() { return *_fakes.ModuleAs<AudioOutputDeviceManagerDelegate>(); }

  // The write count right after the start. Tests add the writes they cause to it instead of
  // expecting a fixed total.
  int _writesAtStart = 0;
};

// InstanceMutexLocked_SetConfig writes the record on each call but applies it only if it differs
// from the old one. The first post changes the video bitrate alone, hence the flags true and false
// beside the untouched audio bitrate of 160. The second finds old and new equal, so nothing is
// logged, yet the file is written again: two posts, two writes.
TEST_F(ModuleSettingsTest, TheSameSettingsPostedTwiceAreWrittenTwiceAndChangeNothingTheSecondTime) {
  Config config;
  // Filled from the current settings, so that the bitrate is the one key that differs. A record
  // built from defaults could differ in other keys and log more than one event.
  Web().WebServer_BgFillConfig(&config);
  config.videoBitrate = 6000;
  // False means that no repair was needed; it does not tell whether anything changed.
  EXPECT_FALSE(Web().WebServer_BgSetConfig(&config));
  EXPECT_THAT(_fakes.log.Events(), ElementsAre("Streamer.UpdateBitrates(6000, 160, true, false)"));
  _fakes.log.Clear();
  EXPECT_FALSE(Web().WebServer_BgSetConfig(&config));
  EXPECT_THAT(_fakes.log.Events(), IsEmpty());
  EXPECT_EQ(_fakes.configWrites, _writesAtStart + 2);
  EXPECT_EQ(_fakes.configFile->videoBitrate, 6000);
}

// The cases share one hub, and each builds on the settings the earlier ones left, so their order
// counts: "monitor off" is a change because the case before it stored "sink-b". The bitrate case
// expects 2500 because no case has touched the video bitrate.
TEST_F(ModuleSettingsTest, EachChangedKeyIsAppliedWhereItTakesEffect) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"bitrates", [](Config& c) { c.audioBitrate = 256; }, {"Streamer.UpdateBitrates(2500, 256, false, true)"}},
      {"volume", [](Config& c) { c.volume = 40; }, {"Streamer.UpdateVolume(40)", "AudioMonitor.UpdateVolume(40)"}},
      {"monitor device",
       [](Config& c) { c.audioMonitorDeviceUid = "sink-b"; },
       {"AudioMonitor.SetAudioOutputDeviceQ(sink-b)", "Muxer.SetAudioMonitorEnabled(true)"}},
      {"monitor off",
       [](Config& c) { c.audioMonitorDeviceUid = "-"; },
       {"AudioMonitor.SetAudioOutputDeviceQ(none)", "Muxer.SetAudioMonitorEnabled(false)"}},
      {"video monitor",
       [](Config& c) { c.videoMonitorDisplayUid = "window"; },
       {"VideoMonitorManager.SetConfigDisplayUid(window)"}},
      // Only stored, or read at the next start of streaming or of the plug-in.
      {"stored only",
       [](Config& c) {
         // None of these six fields is compared in InstanceMutexLocked_HandleConfigChanged, so
         // nothing is logged although the whole record is replaced and written. If one of them
         // gained an immediate effect, this case would fail.
         c.streamKey = "live_other";
         c.whipSimulcast = true;
         c.fps = 60;
         c.videoEncoder = UserVideoEncoderKind::X264Software;
         c.streamingModeSwitchDelayMs = 2000;
         c.videoMonitorWindowFrameQe = "{{0,0},{640,360}}";
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _fakes.log.Clear();
    PostConfig(c.change);
    // The whole log is compared, in order. The cases therefore also show that a posted change does
    // not wake the panels, as a WebServer event would make the lists differ.
    EXPECT_EQ(_fakes.log.Events(), c.expected);
  }
}

// With the clock running, "automatic" resolves to sendro, so the posts give gui, sendro and
// sendro. The last one leaves the effective mode as it was, and the muxer is told all the same.
// There is no fourth event: the clock's start did not switch the muxer by itself here.
TEST_F(ModuleSettingsTest, AChangedStreamingModeSwitchesTheMuxerAtOnceWithTheClockAsItIs) {
  Host().HostHandler_StartClock();
  PostConfig([](Config& c) { c.streamingMode = UserStreamingMode::Gui; });
  PostConfig([](Config& c) { c.streamingMode = UserStreamingMode::Automatic; });
  PostConfig([](Config& c) { c.streamingMode = UserStreamingMode::Sendro; });
  EXPECT_THAT(_fakes.log.EventsStartingWith("Muxer.SetEffectiveStreamingMode"),
              ElementsAre("Muxer.SetEffectiveStreamingMode(gui)", "Muxer.SetEffectiveStreamingMode(sendro)",
                          "Muxer.SetEffectiveStreamingMode(sendro)"));
}

// The repairs edit the caller's record in place before it is stored, so the posted object, the
// file and the panel's answer agree. The volume of 400 comes back as 100, and the unknown device
// becomes "sink-a", the default device of the fixture. The return value is true because something
// was repaired.
TEST_F(ModuleSettingsTest, TheRepairedRecordIsWhatThePanelGetsBack) {
  Config config;
  Web().WebServer_BgFillConfig(&config);
  config.volume = 400;
  config.audioMonitorDeviceUid = "sink-unknown";
  EXPECT_TRUE(Web().WebServer_BgSetConfig(&config));
  EXPECT_EQ(config.volume, 100);
  EXPECT_EQ(config.audioMonitorDeviceUid, "sink-a");
  EXPECT_EQ(*_fakes.configFile, config);
}

TEST_F(ModuleSettingsTest, AnUnpluggedMonitorDeviceIsReplacedWrittenAndShownToThePanel) {
  PostConfig([](Config& c) { c.audioMonitorDeviceUid = "sink-b"; });
  _fakes.log.Clear();
  int writes = _fakes.configWrites;
  // Removes "sink-b", the last of the two devices and the one in use. The list must change before
  // the report.
  _fakes.devices.pop_back();
  Devices().AudioOutputDeviceManager_HandleDeviceListChanged(false);
  EXPECT_EQ(_fakes.configFile->audioMonitorDeviceUid, "sink-a");
  EXPECT_EQ(_fakes.configWrites, writes + 1);
  // Unlike a posted change, this one did not come from the panel, so the panel is woken, after the
  // new device has been applied.
  EXPECT_THAT(_fakes.log.Events(),
              ElementsAre("AudioMonitor.SetAudioOutputDeviceQ(sink-a)", "Muxer.SetAudioMonitorEnabled(true)",
                          "WebServer.HandleCombinedChanged()"));
}

// The setting "~" stays stored while the device behind it changes. With no default device, the
// monitor gets none and the muxer's monitor output goes off; once "sink-b" is the default, both
// come back. The panel is woken once, by the list change at the end.
TEST_F(ModuleSettingsTest, TheDefaultDeviceIsFollowedWithoutASettingsChange) {
  PostConfig([](Config& c) { c.audioMonitorDeviceUid = "~"; });
  _fakes.log.Clear();
  int writes = _fakes.configWrites;
  _fakes.defaultDeviceQ.reset();
  Devices().AudioOutputDeviceManager_HandleDefaultDeviceChanged();
  _fakes.defaultDeviceQ = _fakes.devices[1];
  Devices().AudioOutputDeviceManager_HandleDeviceListChanged(true);
  EXPECT_THAT(_fakes.log.Events(),
              ElementsAre("AudioMonitor.SetAudioOutputDeviceQ(none)", "Muxer.SetAudioMonitorEnabled(false)",
                          "AudioMonitor.SetAudioOutputDeviceQ(sink-b)", "Muxer.SetAudioMonitorEnabled(true)",
                          "WebServer.HandleCombinedChanged()"));
  EXPECT_EQ(_fakes.configWrites, writes + 1);  // the list change writes, the default change does not
  EXPECT_EQ(_fakes.configFile->audioMonitorDeviceUid, "~");
}

// The display is listed before its uid is posted, so that the setting names a display that exists.
// When it vanishes, the stored uid becomes "-" and the panel is told.
TEST_F(ModuleSettingsTest, AVanishedDisplayTurnsTheMonitorOff) {
  _fakes.displays = {_fakes.MakeDisplay("HDMI-1", 63)};
  PostConfig([](Config& c) { c.videoMonitorDisplayUid = "63"; });
  _fakes.displays.clear();
  _fakes.ModuleAs<DisplayManagerDelegate>()->DisplayManager_HandleDisplaysChanged();
  EXPECT_EQ(_fakes.configFile->videoMonitorDisplayUid, "-");
  EXPECT_EQ(_fakes.log.EventsStartingWith("WebServer.").back(), "WebServer.HandleCombinedChanged()");
}

TEST_F(ModuleSettingsTest, QueuedAlertsReachTheNextDocumentOnceInTheirOrder) {
  StreamerReports().Streamer_HandleError("first");  // "Streaming Error", even while not streaming
  SetStreamKey("");
  Web().WebServer_BgSetUserStreaming(true);  // "Stream Key is Missing"
  CombinedValues combined = FillCombined();
  // ASSERT rather than EXPECT, because the lines below index into the list.
  ASSERT_EQ(combined.alerts.size(), 2u);
  EXPECT_EQ(combined.alerts[0].title, "Streaming Error");
  EXPECT_EQ(combined.alerts[1].title, "Stream Key is Missing");
  // Filling a document empties the queue, so a second document gets none of the alerts again.
  EXPECT_THAT(FillCombined().alerts, IsEmpty());
}

TEST_F(ModuleSettingsTest, TheCombinedDocumentListsDevicesDisplaysAndTheVersion) {
  _fakes.displays = {_fakes.MakeDisplay("HDMI-1", 63)};
  CombinedValues combined = FillCombined();
  ASSERT_EQ(combined.audioOutputDevices.size(), 2u);
  EXPECT_EQ(combined.audioOutputDevices[1].uid, "sink-b");
  ASSERT_EQ(combined.displays.size(), 1u);
  EXPECT_EQ(combined.displays[0].GetUid(), "63");
  // The expected version is written out here, so it has to be changed together with the version
  // the hub reports.
  EXPECT_EQ(combined.versionString, "1.1.9");
}

TEST_F(ModuleSettingsTest, ThePanelOpensTheServicesPagesAndNothingElse) {
  Web().WebServer_BgHandleOpenUrlRequest(OpenUrlRequestKind::Dashboard);
  Web().WebServer_BgHandleOpenUrlRequest(OpenUrlRequestKind::Support);
  Web().WebServer_BgHandleOpenUrlRequest(OpenUrlRequestKind::UpdateDownload);
  EXPECT_THAT(_fakes.OpenedUrls(),
              ElementsAre(std::string(BuildSettings::kDashboardUrl), std::string(BuildSettings::kSupportUrl),
                          std::string(BuildSettings::kUpdateDownloadUrl)));
  // A value that is none of the three kinds above must throw instead of opening some page.
  EXPECT_THROW(Web().WebServer_BgHandleOpenUrlRequest(static_cast<OpenUrlRequestKind>(3)), CheckException);
}

TEST_F(ModuleSettingsTest, WhatTheUserDidToTheMonitorWindowComesBackIntoTheSettings) {
  VideoMonitorManagerDelegate& monitor = *_fakes.ModuleAs<VideoMonitorManagerDelegate>();
  int writes = _fakes.configWrites;
  // Both reports repeat what is already stored. They must cause no write and no event, or each
  // echo from the window would rewrite the file.
  monitor.VideoMonitorManager_HandleConfigDisplayUidPotentiallyChanged("-");  // what is stored: nothing
  monitor.VideoMonitorManager_UpdateConfigVideoMonitorWindowFrameQe("");
  EXPECT_EQ(_fakes.configWrites, writes);
  EXPECT_THAT(_fakes.log.Events(), IsEmpty());

  monitor.VideoMonitorManager_HandleConfigDisplayUidPotentiallyChanged("window");
  monitor.VideoMonitorManager_UpdateConfigVideoMonitorWindowFrameQe("{{10, 20}, {640, 360}}");
  monitor.VideoMonitorManager_HandleVideoMonitorWindowAppeared();
  // One write for the display and one for the frame; the window's appearance only goes on to the
  // pipeline.
  EXPECT_EQ(_fakes.configWrites, writes + 2);
  EXPECT_EQ(_fakes.configFile->videoMonitorDisplayUid, "window");
  // The frame is stored without the spaces it was reported with.
  EXPECT_EQ(_fakes.configFile->videoMonitorWindowFrameQe, "{{10,20},{640,360}}");
  // Only the display reaches the panel; the window frame is only stored.
  EXPECT_THAT(_fakes.log.Events(),
              ElementsAre("VideoMonitorManager.SetConfigDisplayUid(window)", "WebServer.HandleCombinedChanged()",
                          "VideoMonitorPipeline.HandleVideoMonitorWindowAppeared()"));
}

TEST_F(ModuleSettingsTest, DisplayChangesAndTheProjectWindowsDisplayReachTheVideoMonitor) {
  _fakes.displays = {_fakes.MakeDisplay("HDMI-1", 63), _fakes.MakeDisplay("DP-2", 71)};
  _fakes.ModuleAs<DisplayManagerDelegate>()->DisplayManager_HandleDisplaysChanged();
  _fakes.ModuleAs<GuiStreamer::InstanceDelegate>()->GuiStreamer_HandleHostWindowDisplayUidPotentiallyChanged("71");
  // A list that cannot be read leaves the manager with the last one it got.
  _fakes.displaysRead = false;
  // Were the unreadable list taken for an empty one, a second SetDisplays event would show up
  // below.
  _fakes.ModuleAs<DisplayManagerDelegate>()->DisplayManager_HandleDisplaysChanged();
  EXPECT_THAT(_fakes.log.EventsStartingWith("VideoMonitorManager."),
              ElementsAre("VideoMonitorManager.SetDisplays(2)",
                          "VideoMonitorManager.HandleHostWindowDisplayUidPotentiallyChanged(71)"));
}

// The monitor window as the manager sees it: it reaches the latest request when the test lets the
// main queue run, and reports what it reached.
class QueuedMonitorWindow : public VideoMonitorWindow {
 public:
  explicit QueuedMonitorWindow(VideoMonitorWindowDelegate* delegate) : _delegate(delegate) {}

  VideoMonitorWindowHandle GetHandle() override { return {.contentViewId = 42}; }
  // Gives what the window shows now, not a request that still waits.
  std::optional<VideoMonitorTarget> MakeTargetQ() override { return _shownTargetQ; }
  // Only notes the request. A later one replaces it if the queue has not run in between, so just
  // the last is carried out.
  void SetTargetQ(std::optional<VideoMonitorTarget> targetQ, const std::string& /*frameText*/) override {
    _requestQ = std::move(targetQ);
  }

  // The request is cleared before the delegate hears of it, because the delegate may ask for a new
  // target from inside the call; clearing afterwards would lose that request. The loop then serves
  // it too, until none is left.
  void RunMainQueue() {
    while (_requestQ) {
      _shownTargetQ = std::move(*_requestQ);
      _requestQ.reset();
      _delegate->VideoMonitorWindow_HandleNewTargetQApplicationCompleted(_shownTargetQ);
    }
  }
  // Reports through another delegate method than a finished request does, which is how the manager
  // can tell the user's closing from a hiding it asked for itself.
  void CloseByTheUser() {
    _shownTargetQ.reset();
    _delegate->VideoMonitorWindow_HandleTargetQChanged(_shownTargetQ);
  }
  std::string Shows() const { return DebugDescVideoMonitorTargetQ(_shownTargetQ); }

 private:
  VideoMonitorWindowDelegate* _delegate;
  // Two levels, as "no request" and "a request to show nothing" differ: an empty outer value means
  // that nothing waits, a filled outer value with an empty inner one asks the window to hide.
  std::optional<std::optional<VideoMonitorTarget>> _requestQ;
  std::optional<VideoMonitorTarget> _shownTargetQ;
};

// The hub with the real video monitor manager, on a queued window.
class ModuleVideoMonitorTest : public ModuleTest {
 protected:
  // Does not start the hub, so a test can still alter the fakes first. The factory hands the
  // window's ownership to its caller and keeps a plain pointer, which is valid only as long as the
  // owner keeps the window.
  void SetUp() override {
    _fakes.displays = {_fakes.MakeDisplay("HDMI-1", 63), _fakes.MakeDisplay("DP-2", 71)};
    _fakes.videoMonitorWindowFactory = [this](VideoMonitorWindowDelegate* delegate) {
      auto window = std::make_unique<QueuedMonitorWindow>(delegate);
      _window = window.get();
      return window;
    };
  }

  // Needs a started hub whose window has been made, since the queue is run through _window. Audio
  // stays enabled so that video is the only difference.
  void SetVideoEnabled(bool enabled) {
    Host().HostHandler_HandlePluginStatusChanged(PluginStatus{.videoEnabled = enabled, .audioEnabled = true});
    _window->RunMainQueue();
  }
  void SetDisplays(std::vector<Display> displays) {
    _fakes.displays = std::move(displays);
    _fakes.ModuleAs<DisplayManagerDelegate>()->DisplayManager_HandleDisplaysChanged();
    _window->RunMainQueue();
  }

  QueuedMonitorWindow* _window = nullptr;
};

TEST_F(ModuleVideoMonitorTest, OnlyTheUsersOwnChoicesTurnTheMonitorOff) {
  const std::string fullScreenOn71 = "{display UID: 71, full screen: true}";
  // Copied now, because SetDisplays overwrites the list in the fakes.
  std::vector<Display> bothDisplays = _fakes.displays;
  StartModule();
  PostConfig([](Config& c) { c.videoMonitorDisplayUid = "71"; });
  _fakes.ModuleAs<GuiStreamer::InstanceDelegate>()->GuiStreamer_HandleHostWindowDisplayUidPotentiallyChanged("63");
  SetVideoEnabled(true);
  ASSERT_EQ(_window->Shows(), fullScreenOn71);

  // The editor disables the plug-in's video, then enables it again.
  SetVideoEnabled(false);
  EXPECT_EQ(_window->Shows(), "-");
  SetVideoEnabled(true);
  EXPECT_EQ(_window->Shows(), fullScreenOn71);

  // The display of the project window goes away and comes back.
  SetDisplays({bothDisplays[1]});
  EXPECT_EQ(_window->Shows(), "-");
  SetDisplays(bothDisplays);
  EXPECT_EQ(_window->Shows(), fullScreenOn71);
  // Hiding for a while must not touch the setting; the stored uid is what brings the monitor back.
  EXPECT_EQ(_fakes.configFile->videoMonitorDisplayUid, "71");

  // The user closes the window: the monitor is off until the user turns it on.
  _window->CloseByTheUser();
  EXPECT_EQ(_fakes.configFile->videoMonitorDisplayUid, "-");
  // The same off and on that restored the monitor above must not do so now, because the stored
  // setting is "-".
  SetVideoEnabled(false);
  SetVideoEnabled(true);
  EXPECT_EQ(_window->Shows(), "-");
}

// The hub only passes these calls on, so four calls give four events in the same order. Nobody
// streams here: the monitors do not depend on the streamer.
TEST_F(ModuleSettingsTest, TheClockReachesTheMonitorsThroughTheMuxer) {
  MuxerDelegate& muxerReports = *_fakes.ModuleAs<MuxerDelegate>();
  muxerReports.Muxer_NotifyAudioMonitorPlaybackWillStart();
  muxerReports.Muxer_HandleClockTick();
  muxerReports.Muxer_EmitMonitorAudioFrame(AudioFrame());
  muxerReports.Muxer_NotifyAudioMonitorPlaybackDidStop();
  EXPECT_THAT(_fakes.log.Events(),
              ElementsAre("AudioMonitor.HandlePlaybackWillStart()", "VideoMonitorPipeline.HandleClockTick()",
                          "AudioMonitor.PushAudioFrame()", "AudioMonitor.HandlePlaybackDidStop()"));
}

}  // namespace
}  // namespace Tamsel
