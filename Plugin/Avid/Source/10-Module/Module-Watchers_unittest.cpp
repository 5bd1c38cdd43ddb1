// The effective streaming mode, the no-video tracker and the panel and sleep watchers, on recording
// fakes of every component.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "10-Module/ModuleImp.h"
#include "10-Module/ModuleTestFakes.h"

namespace Tamsel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Testing::ModuleTest;
using Testing::ShownAlert;

// Plays the parts of the components around a started module: each accessor returns the module
// through the delegate interface that a component calls back on, so a test can raise an event
// directly without timers, a clock or a real sleep.
class ModuleWatchersTest : public ModuleTest {
 public:
  void SetUp() override {
    StartModule();
    // Start-up makes recorded calls of its own, such as the first SetEffectiveStreamingMode on the
    // muxer. They are dropped so that the exact lists below hold only what the test causes.
    _fakes.log.Clear();
  }

  // Takes the same entry point as a panel's request, so the instance mutex and the shut-down check
  // apply here too.
  void StartStreaming() {
    SetStreamKey("live_key");
    Web().WebServer_BgSetUserStreaming(true);
  }

  StreamingModeSwitcherDelegate& Switcher() { return *_fakes.ModuleAs<StreamingModeSwitcherDelegate>(); }
  TvuTrackerDelegate& Tracker() { return *_fakes.ModuleAs<TvuTrackerDelegate>(); }
  SleepWatcherDelegate& Sleep() { return *_fakes.ModuleAs<SleepWatcherDelegate>(); }
  PanelWatcherDelegate& Panels() { return *_fakes.ModuleAs<PanelWatcherDelegate>(); }
};

// Uses no fixture because the delay has to be in the settings before the module is made; SetUp
// would already have created the switcher.
TEST(ModuleSwitcherTest, TheSwitcherReadsTheSwitchDelayWhenItIsMade) {
  Testing::ModuleFakes fakes;
  fakes.configFile = MakeDefaultConfig();
  fakes.configFile->streamingModeSwitchDelayMs = 2500;
  auto module = fakes.MakeModule();
  EXPECT_THAT(fakes.log.EventsStartingWith("StreamingModeSwitcher.FillConfig"),
              ElementsAre("StreamingModeSwitcher.FillConfig(2500)"));
}

// The clock alone never changes the muxer's mode here: it only tells the switcher, and the
// switcher's report makes the module work out the mode again. Three reports give two muxer calls,
// since the second finds the mode already "sendro".
TEST_F(ModuleWatchersTest, InAutomaticModeTheClockSwitchesTheStreamOnlyOnceTheSwitcherReports) {
  Host().HostHandler_StartClock();
  EXPECT_THAT(_fakes.log.Events(), ElementsAre("StreamingModeSwitcher.HandleClockStarted()", "Muxer.StartClock()"));
  _fakes.log.Clear();
  Switcher().StreamingModeSwitcher_BgHandlePotentialEffectiveStreamingModeSwitch(true);
  Switcher().StreamingModeSwitcher_BgHandlePotentialEffectiveStreamingModeSwitch(true);  // no change
  Host().HostHandler_StopClock();
  Switcher().StreamingModeSwitcher_BgHandlePotentialEffectiveStreamingModeSwitch(false);
  EXPECT_THAT(_fakes.log.EventsStartingWith("Muxer.SetEffectiveStreamingMode"),
              ElementsAre("Muxer.SetEffectiveStreamingMode(sendro)", "Muxer.SetEffectiveStreamingMode(gui)"));

  // In "gui" mode the clock changes nothing.
  PostConfig([](Config& config) { config.streamingMode = UserStreamingMode::Gui; });
  // Drops whatever the change of settings recorded, so that the check covers the report alone.
  _fakes.log.Clear();
  Switcher().StreamingModeSwitcher_BgHandlePotentialEffectiveStreamingModeSwitch(true);
  EXPECT_THAT(_fakes.log.EventsStartingWith("Muxer.SetEffectiveStreamingMode"), IsEmpty());
}

// Each of the four steps gives one capture call. The clock start repeats the start because the
// effective mode is still "gui", the report stops capture, and the clock stop starts it again
// before any report has switched the mode back.
TEST_F(ModuleWatchersTest, WhileStreamingInAutomaticModeCaptureFollowsTheEffectiveMode) {
  StartStreaming();
  Host().HostHandler_StartClock();  // the window is still streamed until the switcher reports
  Switcher().StreamingModeSwitcher_BgHandlePotentialEffectiveStreamingModeSwitch(true);
  Host().HostHandler_StopClock();  // capture gets ready for the switch back
  EXPECT_THAT(_fakes.log.EventsStartingWith("GuiStreamer."),
              ElementsAre("GuiStreamer.StartStreamingIfNeeded()", "GuiStreamer.StartStreamingIfNeeded()",
                          "GuiStreamer.StopStreamingIfNeeded()", "GuiStreamer.StartStreamingIfNeeded()"));
}

TEST_F(ModuleWatchersTest, TheNoVideoTrackerHearsOfPicturesStreamingAndTheEditorsVideo) {
  Host().HostHandler_HandlePluginStatusChanged(PluginStatus{.videoEnabled = true, .audioEnabled = true});
  EXPECT_FALSE(Tracker().TvuTracker_ModuleInstanceMutexLocked_IsSendroVideoUnavailable());
  SetStreamKey("");
  Web().WebServer_BgSetUserStreaming(true);  // refused: the tracker hears that it is off
  StartStreaming();
  Host().HostHandler_HandleVideoFrame(
      VideoFrame(VideoFrameKind::Sendro, BufferedVideoFrame(ProvideVideoFrameBufferSp())));
  // The report carries the id of the latest start, so it has to come after StartStreaming().
  StreamerReports().Streamer_HandleStreamingStartupProgress(_fakes.lastStartId, StreamingStartupProgress::Connected);
  Host().HostHandler_SetVideoUnavailable(true);
  // Only the change from enabled to disabled is reported to the tracker; the first status above,
  // with video enabled, leaves no event in the list.
  Host().HostHandler_HandlePluginStatusChanged(PluginStatus{.videoEnabled = false, .audioEnabled = true});
  EXPECT_TRUE(Tracker().TvuTracker_ModuleInstanceMutexLocked_IsSendroVideoUnavailable());
  // A streamer error also ends the user's streaming, which gives the closing "false" in the list.
  StreamerReports().Streamer_HandleError("lost");
  EXPECT_THAT(
      _fakes.log.EventsStartingWith("TvuTracker."),
      ElementsAre("TvuTracker.HandleUserStreamingFlagPotentiallyChanged(false)",
                  "TvuTracker.HandleUserStreamingFlagPotentiallyChanged(true)",
                  "TvuTracker.HandleSendroVideoFrameReceived()", "TvuTracker.HandleStreamingStatusChangedToStreaming()",
                  "TvuTracker.SetSendroVideoUnavailable(true)", "TvuTracker.HandlePluginVideoBecameDisabled()",
                  "TvuTracker.HandleUserStreamingFlagPotentiallyChanged(false)"));

  // Now the opposite direction: what the tracker decides is handed on to the muxer, and no other
  // component is called.
  _fakes.log.Clear();
  Tracker().TvuTracker_SetMuxerSendroVideoUnavailable(true);
  Tracker().TvuTracker_SetMuxerPotentiallyPendingTvu(false);
  EXPECT_THAT(_fakes.log.Events(),
              ElementsAre("Muxer.SetSendroVideoUnavailable(true)", "Muxer.SetPotentiallyPendingTvu(false)"));
}

TEST_F(ModuleWatchersTest, TheNoVideoAlertIsQueuedShownWithItsCheckboxAndItsAnswerReachesTheTracker) {
  Tracker().TvuTracker_AsyncShowTvuAlert();
  const char* message =
      "Please make sure video is enabled for the plugin in Avid Media Composer HW/SW settings and ensure a sequence "
      "is open.";
  // Filling a document takes the alerts out of the queue, so this one read has to check all of
  // them.
  EXPECT_THAT(FillCombined().alerts, ElementsAre(ReportableAlert{"Streaming with Video Disabled", message}));
  EXPECT_THAT(_fakes.ShownAlerts(),
              ElementsAre(ShownAlert{
                  "checkbox", AlertStyle::Error, "Streaming with Video Disabled",
                  std::string(message) + " [Do not show this message again in this Media Composer session]", 0.1}));
  ASSERT_TRUE(_fakes.lastCheckboxCallback);
  // Only a ticked box is passed on: two answers, false then true, leave a single event.
  _fakes.lastCheckboxCallback(false);
  _fakes.lastCheckboxCallback(true);
  EXPECT_THAT(_fakes.log.Events(), ElementsAre("TvuTracker.HandleDoNotShowTvuAlertAgain()"));

  // The answer may come once the plug-in is gone.
  _module.reset();
  // Cleared after the reset because the shut-down records calls too, such as the stop of screen
  // capture. The callback held by the fakes outlives the module, whose shut-down has by then set
  // the shared link's tracker pointer to null.
  _fakes.log.Clear();
  _fakes.lastCheckboxCallback(true);
  EXPECT_THAT(_fakes.log.Events(), IsEmpty());
}

TEST_F(ModuleWatchersTest, ClosingTheLastPanelStopsStreamingWithAnAlert) {
  Web().WebServer_BgHandlePanelStartedWatchingCombined();
  Web().WebServer_BgHandlePanelStoppedWatchingCombined();
  // The watcher is a fake, so the reports above start no countdown and the test makes the final
  // call itself. With the streaming flag already false, the module returns before it stops or
  // queues anything.
  Panels().PanelWatcher_StopStreamingIfNeededDueToPanelClosure();  // not streaming: nothing
  EXPECT_THAT(FillCombined().alerts, IsEmpty());
  StartStreaming();
  _fakes.log.Clear();
  Panels().PanelWatcher_StopStreamingIfNeededDueToPanelClosure();
  EXPECT_THAT(FillCombined().alerts,
              ElementsAre(ReportableAlert{"Streaming Stopped", "Streaming stops when Tamsel panel is closed."}));
  // The streamer stops before capture does. The first HandleCombinedChanged() comes from the new
  // streaming status, the last from the true that the panel handler passes to the stop sequence.
  EXPECT_THAT(
      _fakes.log.Events(),
      ElementsAre("Muxer.SetUserStreaming(false)", "Streamer.Stop()", "WebServer.HandleCombinedChanged()",
                  "GuiStreamer.StopStreamingIfNeeded()", "TvuTracker.HandleUserStreamingFlagPotentiallyChanged(false)",
                  "WebServer.HandleCombinedChanged()"));
}

TEST_F(ModuleWatchersTest, SleepStopsStreamingAndTheWakeUpSaysWhy) {
  // Starts as true so that the check below proves the handler wrote the value.
  bool wasStreaming = true;
  Sleep().SleepWatcher_HandleWillSleep(&wasStreaming);
  EXPECT_FALSE(wasStreaming);
  Sleep().SleepWatcher_HandleDidWakeUp(wasStreaming);
  // The wake-up notifies the panels even when nothing was streaming; only the alert depends on the
  // flag.
  EXPECT_THAT(_fakes.log.Events(), ElementsAre("WebServer.HandleCombinedChanged()"));
  EXPECT_THAT(FillCombined().alerts, IsEmpty());

  StartStreaming();
  _fakes.log.Clear();
  // The handler clears the streaming flag, so the value written here is the only record that
  // streaming was on; the caller has to keep it and hand it back at the wake-up.
  Sleep().SleepWatcher_HandleWillSleep(&wasStreaming);
  EXPECT_TRUE(wasStreaming);
  EXPECT_EQ(FillCombined().streamingStatus, StreamingStatus::NotStreaming);
  EXPECT_THAT(FillCombined().alerts, IsEmpty());  // the alert waits for the wake-up
  Sleep().SleepWatcher_HandleDidWakeUp(wasStreaming);
  EXPECT_THAT(FillCombined().alerts,
              ElementsAre(ReportableAlert{"Streaming Stopped", "Streaming stops when the computer sleeps."}));
  // The stop sequence itself leaves the panels to the wake-up; the streaming status woke them.
  EXPECT_EQ(_fakes.log.Count("WebServer.HandleCombinedChanged()"), 2);
}

// The module forwards both reports while holding the instance mutex. The first report also lets
// the capture alert be shown again, which records no event.
TEST_F(ModuleWatchersTest, PanelWatchingReportsReachThePanelWatcher) {
  Web().WebServer_BgHandlePanelStartedWatchingCombined();
  Web().WebServer_BgHandlePanelStoppedWatchingCombined();
  EXPECT_THAT(_fakes.log.Events(), ElementsAre("PanelWatcher.HandlePanelStartedWatchingCombined()",
                                               "PanelWatcher.HandlePanelStoppedWatchingCombined()"));
}

}  // namespace
}  // namespace Tamsel
