// The user's streaming switch, the streamer's and screen capture's reports, the stop causes and
// their alerts, on recording fakes of every component.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "10-Module/ModuleImp.h"
#include "10-Module/ModuleTestFakes.h"
#include "BuildSettings.h"

namespace Tamsel {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using Testing::ModuleTest;
using Testing::ShownAlert;

// Checks how a stream starts, runs and ends in the hub: which starts are refused, which reports
// count for the current start, what stops a stream and which alerts follow. Tests switch streaming
// on as the panel would, then speak for the streamer, screen capture or the host through their
// delegate interfaces. Results are read from the event log, the combined document, the shown
// alerts and the reports to the host process. Reading alerts consumes them, so the order of these
// reads matters. The text below repeats a constant private to Module-Streaming.cpp, and both must
// change together.
constexpr const char* kStreamingErrorMessage =
    "Please check that your Stream Key is valid and that you're connected to the internet.";

// The helpers are public because the tables of cases call them through a ModuleStreamingTest
// reference from inside a test's own derived class, where protected members could not be reached
// that way.
class ModuleStreamingTest : public ModuleTest {
 public:
  // The log keeps what the start recorded. Tests that compare the whole log clear it first.
  void SetUp() override { StartModule(); }

  GuiStreamer::InstanceDelegate& Capture() { return *_fakes.ModuleAs<GuiStreamer::InstanceDelegate>(); }

  // The panel's start request with a service key; returns the streamer's start id.
  int64_t StartStreaming(const std::string& streamKey = "live_key") {
    // The key goes into the settings first, since switching on validates the stored key. If the
    // key is refused, the streamer does not start and the returned id is still that of an earlier
    // start.
    SetStreamKey(streamKey);
    Web().WebServer_BgSetUserStreaming(true);
    return _fakes.lastStartId;
  }

  // Takes the alerts out of the hub's queue: a second call returns only what was queued since.
  std::vector<ReportableAlert> TakeQueuedAlerts() { return FillCombined().alerts; }

  // The alerts shown since the last call, with their titles.
  std::vector<std::string> TakeShownTitles() {
    std::vector<std::string> titles;
    for (const ShownAlert& alert : _fakes.ShownAlerts()) titles.push_back(alert.title);
    // The fakes return the whole list each time, so the titles already handed out are cut off the
    // front. With one title seen and three shown, one is erased, two are returned and the count
    // becomes three.
    titles.erase(titles.begin(), titles.begin() + std::min(titles.size(), _shownSoFar));
    _shownSoFar += titles.size();
    return titles;
  }

  // How many shown alerts TakeShownTitles has already handed out.
  size_t _shownSoFar = 0;
};

// A key passes as a service key, or as a URL that is both on the service's domain and of a scheme
// the streamer has. A subdomain such as ingest.localhost passes, while localhost.example.com does
// not, because the domain has to end the host name rather than begin it. The ftp and file cases
// pass the domain test and fail on the scheme.
TEST(StreamKeyValidationTest, OnlyServiceKeysAndServiceUrlsTheStreamerCanSendToPass) {
  struct Case {
    const char* key;
    StreamKeyValidation expected;
  };
  const Case cases[] = {
      {"", StreamKeyValidation::Missing},
      {" \t\r\n ", StreamKeyValidation::Missing},
      {"live_1234567890abcdef", StreamKeyValidation::Valid},
      {" live_1234 5678 ", StreamKeyValidation::Valid},  // white space removed first
      {"srt://localhost:9000", StreamKeyValidation::Valid},
      {"rtmp://localhost/live/key", StreamKeyValidation::Valid},
      {"rtmps://ingest.localhost/live/key", StreamKeyValidation::Valid},
      {"https://localhost/whip/endpoint", StreamKeyValidation::Valid},
      {"rtmp://example.com/live/key", StreamKeyValidation::UnsupportedDestination},
      {"srt://localhost.example.com:9000", StreamKeyValidation::UnsupportedDestination},
      // On the service's domain, but with a scheme no pipeline can send to.
      {"ftp://localhost/x", StreamKeyValidation::UnsupportedDestination},
      {"file://localhost/etc/passwd", StreamKeyValidation::UnsupportedDestination},
  };
  for (const Case& c : cases) {
    // The key is printed in quotes so that a failure with a key of white space can be read.
    EXPECT_EQ(ValidateStreamKey(c.key), c.expected) << '"' << c.key << '"';
  }
}

// The cases share one hub, so each also shows that the one before left it ready to start again.
// The failed start-up and the streamer error raise the same alert one after the other, which works
// only because a new start clears the once-per-start flag. For refused keys the start itself is
// the cause, so their function does nothing.
TEST_F(ModuleStreamingTest, EveryStopCauseHasItsAlert) {
  struct Case {
    const char* name;
    std::string streamKey;
    std::function<void(ModuleStreamingTest&, int64_t startId)> cause;
    std::vector<ReportableAlert> expectedAlerts;
  };
  const Case cases[] = {
      {"the user's stop",
       "live_key",
       [](ModuleStreamingTest& t, int64_t) { t.Web().WebServer_BgSetUserStreaming(false); },
       {}},
      {"no stream key",
       " \t ",
       [](ModuleStreamingTest&, int64_t) {},
       {{"Stream Key is Missing", "Please enter your stream key and try again."}}},
      {"a destination off the service",
       "rtmp://example.com/live/key",
       [](ModuleStreamingTest&, int64_t) {},
       {{"Unsupported Destination",
         "Make sure your stream key is correct and that you are trying to stream to Tamsel servers."}}},
      {"a failed start-up",
       "live_key",
       [](ModuleStreamingTest& t, int64_t startId) {
         // Must carry the current start's id; the hub drops a failure report with another one.
         t.StreamerReports().Streamer_HandleStreamingStartupFailed(startId);
       },
       {{"Streaming Error", kStreamingErrorMessage}}},
      {"a streamer error",
       "srt://localhost:9000",
       [](ModuleStreamingTest& t, int64_t) { t.StreamerReports().Streamer_HandleError("connection lost"); },
       {{"Streaming Error", kStreamingErrorMessage}}},
      {"a capture error",
       "live_key",
       [](ModuleStreamingTest& t, int64_t) {
         // The alert shows the error kind as a number, 9 for this one, so renumbering the kinds
         // changes the expected text.
         t.Capture().GuiStreamer_HandleError(GuiStreamer::ErrorKind::UpdateConfigurationFailed, "x");
       },
       {{"Could not stream GUI",
         "An error occurred while recording your screen.\n\nError code: 9, error message: \"x\""}}},
      {"no display while the stream needs the project window",
       "live_key",
       [](ModuleStreamingTest& t, int64_t) {
         // This kind has a text of its own, which shows neither the code nor the message passed
         // here.
         t.Capture().GuiStreamer_HandleError(GuiStreamer::ErrorKind::DisplayUnreachable,
                                             "Could not open the X display");
       },
       {{"Could not stream GUI",
         "No display could be reached, so the Avid Media Composer window cannot be recorded. Please run Avid Media "
         "Composer on a desktop with a display, or stream its playback only, then try again."}}},
      {"a capture that cannot start on a display that lacks what it needs",
       "live_key",
       [](ModuleStreamingTest& t, int64_t) {
         t.Capture().GuiStreamer_HandleError(GuiStreamer::ErrorKind::StartCaptureFailed,
                                             "The X display cannot redirect windows (Composite 0.2 is missing)");
       },
       {{"Could not stream GUI",
         "An error occurred while recording your screen.\n\nError code: 6, error message: \"The X display cannot "
         "redirect windows (Composite 0.2 is missing)\""}}},
      {"a lost project window",
       "live_key",
       [](ModuleStreamingTest& t, int64_t) {
         t.Capture().GuiStreamer_HandleError(GuiStreamer::ErrorKind::ProjectWindowNotFound, "");
       },
       {{"Could not stream GUI",
         "The Avid Media Composer window could not be found. Please make sure the project window is open and "
         "not minimised, then try again."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the earlier cases' events, so that the muxer switches read below belong to this case.
    _fakes.log.Clear();
    int64_t startId = StartStreaming(c.streamKey);
    c.cause(*this, startId);
    EXPECT_EQ(TakeQueuedAlerts(), c.expectedAlerts);
    std::vector<std::string> expectedTitles;
    for (const ReportableAlert& alert : c.expectedAlerts) expectedTitles.push_back(alert.title);
    // An alert goes two ways, to the queue for the panel and to the desktop. Both must hold the
    // same ones in the same order.
    EXPECT_EQ(TakeShownTitles(), expectedTitles);
    EXPECT_EQ(FillCombined().streamingStatus, StreamingStatus::NotStreaming);
    // Whatever the cause, the muxer ends up not streaming and the next start starts afresh.
    std::vector<std::string> switches = _fakes.log.EventsStartingWith("Muxer.SetUserStreaming");
    // The list is empty for a refused key, because the start returns before it reaches the muxer.
    if (!switches.empty()) {
      EXPECT_EQ(switches.back(), "Muxer.SetUserStreaming(false)");
    }
  }
  // The desktop has no settings page that any of these could be fixed in.
  EXPECT_THAT(_fakes.ShownAlerts(), Each(Field(&ShownAlert::kind, "alert")));
}

// Switching on clears the flag that holds the alert back, and the first error sets it. The late
// error finds it set and shows nothing, although it is not bound to a start id. After the second
// start the flag is clear again, so an error shows once even though the user has stopped.
TEST_F(ModuleStreamingTest, StreamingErrorIsShownAtMostOncePerStart) {
  int64_t startId = StartStreaming();
  StreamerReports().Streamer_HandleStreamingStartupFailed(startId);
  StreamerReports().Streamer_HandleError("late error of the same start");
  EXPECT_THAT(TakeShownTitles(), ElementsAre("Streaming Error"));

  // A failed start-up while the user does not stream shows nothing; a streamer error does, once per
  // start of streaming.
  StartStreaming();
  Web().WebServer_BgSetUserStreaming(false);
  // Ignored: the user no longer streams, and the stop has cleared the current start id.
  StreamerReports().Streamer_HandleStreamingStartupFailed(_fakes.lastStartId);
  EXPECT_THAT(TakeShownTitles(), IsEmpty());
  StreamerReports().Streamer_HandleError("error after the stop");
  StreamerReports().Streamer_HandleError("and another");
  EXPECT_THAT(TakeShownTitles(), ElementsAre("Streaming Error"));
}

TEST_F(ModuleStreamingTest, SwitchingOnTwiceDoesNothingTheSecondTime) {
  StartStreaming("");
  // A refused start puts the switch back to off, so this request is not taken for a repeat.
  Web().WebServer_BgSetUserStreaming(true);  // the key is still missing: a new attempt, a new alert
  EXPECT_EQ(TakeQueuedAlerts().size(), 2u);
  StartStreaming();
  // Here the switch is already on, so the request returns at once: no second streamer start, and
  // no alert.
  Web().WebServer_BgSetUserStreaming(true);
  EXPECT_THAT(_fakes.log.EventsStartingWith("Streamer.Start"), ElementsAre("Streamer.Start(29.97)"));
  EXPECT_THAT(TakeQueuedAlerts(), IsEmpty());
}

TEST_F(ModuleStreamingTest, ReportsOfAnEarlierStartAreIgnored) {
  int64_t firstId = StartStreaming();
  Web().WebServer_BgSetUserStreaming(false);
  int64_t secondId = StartStreaming();
  // If the ids were equal, the reports below would count for the second start and the test would
  // show nothing.
  ASSERT_NE(firstId, secondId);
  _fakes.log.Clear();

  StreamerReports().Streamer_HandleStreamingStartupProgress(firstId, StreamingStartupProgress::ReadyAndConnected);
  StreamerReports().Streamer_HandleStreamingStartupFailed(firstId);
  EXPECT_EQ(FillCombined().streamingStatus, StreamingStatus::StartingUp);
  // A stale failure must not stop the new stream, and stale progress must not let its frames flow.
  EXPECT_THAT(_fakes.log.Events(), IsEmpty());
  EXPECT_THAT(TakeQueuedAlerts(), IsEmpty());

  // Progress 2 of the current start both lets frames flow and confirms the stream, which wakes the
  // panels once.
  StreamerReports().Streamer_HandleStreamingStartupProgress(secondId, StreamingStartupProgress::ReadyAndConnected);
  // The status is already Streaming, so this report changes nothing and wakes nobody.
  StreamerReports().Streamer_HandleStreamingStartupProgress(secondId, StreamingStartupProgress::Connected);
  EXPECT_EQ(FillCombined().streamingStatus, StreamingStatus::Streaming);
  EXPECT_THAT(_fakes.log.Events(),
              ElementsAre("Muxer.HandleStreamingStartupReadyToReceiveFrames(" + std::to_string(secondId) + ")",
                          "WebServer.HandleCombinedChanged()", "TvuTracker.HandleStreamingStatusChangedToStreaming()"));
}

TEST_F(ModuleStreamingTest, AStatusChangeWakesThePanelsAndTheUsersStopEndsTheStream) {
  int64_t startId = StartStreaming();
  EXPECT_EQ(FillCombined().streamingStatus, StreamingStatus::StartingUp);
  StreamerReports().Streamer_HandleStreamingStartupProgress(startId, StreamingStartupProgress::ReadyToReceiveFrames);
  EXPECT_EQ(FillCombined().streamingStatus, StreamingStatus::StartingUp);
  StreamerReports().Streamer_HandleStreamingStartupProgress(startId, StreamingStartupProgress::Connected);
  EXPECT_EQ(FillCombined().streamingStatus, StreamingStatus::Streaming);
  Web().WebServer_BgSetUserStreaming(false);
  EXPECT_EQ(FillCombined().streamingStatus, StreamingStatus::NotStreaming);
  // One wake for each status change: StartingUp, Streaming and NotStreaming. The report that the
  // streamer is ready for frames changes no status. The user's stop adds no wake of its own, since
  // the panel that asked for it needs no notice.
  EXPECT_EQ(_fakes.log.Count("WebServer.HandleCombinedChanged()"), 3);
  // The prefix matches both Start and Stop and leaves out the streamer's other events.
  EXPECT_THAT(_fakes.log.EventsStartingWith("Streamer.S"), ElementsAre("Streamer.Start(29.97)", "Streamer.Stop()"));
}

// One case per mode, each with the clock state that tells most: "gui" needs the window even while
// the clock runs, "automatic" needs it while the clock stands, and "sendro" does not need it even
// then.
TEST_F(ModuleStreamingTest, CaptureRunsOnlyWhileTheStreamingModeNeedsTheProjectWindow) {
  struct Case {
    UserStreamingMode mode;
    bool clockRunning;
    const char* expected;
  };
  const Case cases[] = {
      {UserStreamingMode::Gui, true, "GuiStreamer.StartStreamingIfNeeded()"},
      {UserStreamingMode::Automatic, false, "GuiStreamer.StartStreamingIfNeeded()"},
      {UserStreamingMode::Sendro, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    PostConfig([&](Config& config) { config.streamingMode = c.mode; });
    if (c.clockRunning) Host().HostHandler_StartClock();
    // Cleared after the mode and the clock are set, so that only the start of streaming is judged.
    _fakes.log.Clear();
    StartStreaming();
    std::vector<std::string> starts = _fakes.log.EventsStartingWith("GuiStreamer.Start");
    if (c.expected) {
      EXPECT_THAT(starts, ElementsAre(c.expected));
    } else {
      EXPECT_THAT(starts, IsEmpty());
    }
    Web().WebServer_BgSetUserStreaming(false);
    // The stop is asked for in every case, whether capture was started or not; the call itself is
    // conditional.
    EXPECT_EQ(_fakes.log.EventsStartingWith("GuiStreamer.Stop").back(), "GuiStreamer.StopStreamingIfNeeded()");
    // Leaves the clock standing for the next case, which may not start it.
    Host().HostHandler_StopClock();
  }
}

// The capture reports its failure from inside the start, on the same thread. That clears the
// user's switch, and the hub looks at it again before it tells the muxer to stream. Without that
// second look, the streamer would start for a stream that has already ended.
TEST_F(ModuleStreamingTest, ACaptureThatCannotBeSetUpStopsTheStartBeforeTheStreamerRuns) {
  _fakes.captureSetUpFails = true;
  // In this mode capture is needed whatever the clock does, so the failing set-up is sure to be
  // reached.
  PostConfig([](Config& config) { config.streamingMode = UserStreamingMode::Gui; });
  StartStreaming();
  EXPECT_THAT(_fakes.log.EventsStartingWith("Streamer.Start"), IsEmpty());
  EXPECT_THAT(_fakes.log.EventsStartingWith("Muxer.SetUserStreaming(true)"), IsEmpty());
  EXPECT_THAT(TakeQueuedAlerts(),
              ElementsAre(ReportableAlert{"Could not stream GUI",
                                          "An error occurred while recording your screen.\n\nError code: 5, error "
                                          "message: \"no output\""}));
  EXPECT_EQ(FillCombined().streamingStatus, StreamingStatus::NotStreaming);
}

// Whether a capture error ends the stream depends on whether the stream needs the project window
// at that moment. In "sendro" mode it does not, so the muxer and the streamer run on. Of the kinds
// tried in that mode, only the failed content request is shown to the user.
TEST_F(ModuleStreamingTest, ACaptureErrorLeavesAStreamOfTheEditorsPicturesRunning) {
  PostConfig([](Config& config) { config.streamingMode = UserStreamingMode::Sendro; });
  StartStreaming();
  // Cleared after the start, so the checks for absent events cover only what the errors do.
  _fakes.log.Clear();
  // The content request at start-up fails late, after the user's start: no display here. Nothing
  // needs the window, and no setting would help: no alert, also once a panel watches.
  Capture().GuiStreamer_HandleError(GuiStreamer::ErrorKind::DisplayUnreachable, "Could not open the X display");
  Capture().GuiStreamer_HandleError(GuiStreamer::ErrorKind::ProjectWindowNotFound, "");
  // A panel that starts watching allows one more telling of a capture that cannot work, but it
  // must not bring out the two kinds above.
  Web().WebServer_BgHandlePanelStartedWatchingCombined();
  Capture().GuiStreamer_HandleError(GuiStreamer::ErrorKind::DisplayUnreachable, "Could not open the X display");
  EXPECT_THAT(_fakes.log.EventsStartingWith("Muxer.SetUserStreaming"), IsEmpty());
  EXPECT_THAT(_fakes.log.EventsStartingWith("Streamer.Stop"), IsEmpty());
  EXPECT_THAT(TakeShownTitles(), IsEmpty());
  EXPECT_THAT(TakeQueuedAlerts(), IsEmpty());
  // A capture that cannot work on this display is told, once, as while nobody streams.
  Capture().GuiStreamer_HandleError(GuiStreamer::ErrorKind::FirstContentRequestFailed,
                                    "The connection to the X display broke");
  EXPECT_EQ(TakeShownTitles(), std::vector<std::string>{"Could not stream GUI"});

  // The same error while the stream needs the window ends it.
  PostConfig([](Config& config) { config.streamingMode = UserStreamingMode::Gui; });
  Capture().GuiStreamer_HandleError(GuiStreamer::ErrorKind::UpdateConfigurationFailed, "x");
  EXPECT_EQ(_fakes.log.EventsStartingWith("Muxer.SetUserStreaming").back(), "Muxer.SetUserStreaming(false)");
  EXPECT_EQ(FillCombined().streamingStatus, StreamingStatus::NotStreaming);
}

// Two alerts are allowed while nobody streams, one before a panel first watches and one after. The
// first call to cannotStart uses up the first and its repeat is dropped. The panel's first watch
// allows another, which the failed content request uses; the second watch allows no more.
TEST_F(ModuleStreamingTest, ACaptureThatCannotWorkIsToldWhileIdleOnceBeforeAndOnceAfterThePanelFirstWatches) {
  // A display that answers but lacks what capture needs: the user learns why, with no button to a
  // settings page, and not again until a panel watches.
  auto cannotStart = [&] {
    Capture().GuiStreamer_HandleError(GuiStreamer::ErrorKind::StartCaptureFailed,
                                      "The window's pixel format is not supported");
  };
  cannotStart();
  cannotStart();
  Capture().GuiStreamer_HandleError(GuiStreamer::ErrorKind::ProjectWindowNotFound, "");  // not told while idle
  // A missing project window is no reason for an alert while idle, so the count stays at one.
  EXPECT_EQ(TakeShownTitles().size(), 1u);
  Web().WebServer_BgHandlePanelStartedWatchingCombined();
  Capture().GuiStreamer_HandleError(GuiStreamer::ErrorKind::FirstContentRequestFailed,
                                    "The connection to the X display broke");
  Web().WebServer_BgHandlePanelStartedWatchingCombined();
  cannotStart();
  EXPECT_EQ(TakeShownTitles().size(), 1u);

  const std::vector<ReportableAlert> expected = {
      {"Could not stream GUI",
       "An error occurred while recording your screen.\n\nError code: 6, error message: \"The window's pixel format "
       "is not supported\""},
      {"Could not stream GUI",
       "An error occurred while recording your screen.\n\nError code: 0, error message: \"The connection to the X "
       "display broke\""},
  };
  // Neither document has been read so far, so the queue still holds both alerts, in the order they
  // were raised.
  EXPECT_EQ(TakeQueuedAlerts(), expected);
  // The full list since the start, including the alert that TakeShownTitles has already counted.
  std::vector<ShownAlert> shown = _fakes.ShownAlerts();
  ASSERT_EQ(shown.size(), 2u);
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i], (ShownAlert{"alert", AlertStyle::Error, expected[i].title, expected[i].message, std::nullopt}));
  }
}

// Three reports in a row, compared as one ordered log. The tracker hears only of the third, where
// video goes from enabled to disabled; in the first, video was not on before. The monitor's
// manager gets the video flag alone, so the first report gives it false although audio is enabled.
TEST_F(ModuleStreamingTest, TheEnabledVideoAsksForTheProjectWindowAndEveryStatusReachesThePanel) {
  _fakes.log.Clear();
  Host().HostHandler_HandlePluginStatusChanged(PluginStatus{.videoEnabled = false, .audioEnabled = true});
  Host().HostHandler_HandlePluginStatusChanged(PluginStatus{.videoEnabled = true, .audioEnabled = true});
  Host().HostHandler_HandlePluginStatusChanged(PluginStatus{.videoEnabled = false, .audioEnabled = false});
  EXPECT_THAT(
      _fakes.log.Events(),
      ElementsAre(
          // audio only: the panel and the manager
          "WebServer.HandleCombinedChanged()", "VideoMonitorManager.HandlePluginEnabledFlagPotentiallyChanged(false)",
          // video enabled: the project window is looked for, the monitor starts in its window's view
          "WebServer.HandleCombinedChanged()", "GuiStreamer.RequestShareableContent()",
          "VideoMonitorManager.HandlePluginEnabledFlagPotentiallyChanged(true)", "VideoMonitorPipeline.Start(42)",
          // video disabled
          "TvuTracker.HandlePluginVideoBecameDisabled()", "WebServer.HandleCombinedChanged()",
          "VideoMonitorManager.HandlePluginEnabledFlagPotentiallyChanged(false)", "VideoMonitorPipeline.Stop()"));
  // The inner parentheses keep the macro from splitting the initialiser at its comma.
  EXPECT_EQ(FillCombined().pluginStatus, (PluginStatus{.videoEnabled = false, .audioEnabled = false}));
}

// The numbers are the statuses as the host gets them: 1 for StartingUp, 2 for Streaming and 0 for
// NotStreaming. Nothing is sent for the status the hub begins with, since only changes are
// reported.
TEST_F(ModuleStreamingTest, TheHostProcessHearsWhetherTheControlServerListensAndEveryStreamingStatus) {
  int64_t startId = StartStreaming();
  StreamerReports().Streamer_HandleStreamingStartupProgress(startId, StreamingStartupProgress::Connected);
  Web().WebServer_BgSetUserStreaming(false);
  // Comes after the stop, so a status report for the refused start would appear as an extra entry
  // at the end.
  StartStreaming("");  // refused: the status stays
  EXPECT_THAT(_fakes.HostReports(), ElementsAre("ControlServerPort(0)", "StreamingStatus(1)", "StreamingStatus(2)",
                                                "StreamingStatus(0)"));

  // The port is reported while the hub starts, so it takes a second hub whose fakes have the port
  // set beforehand. The module is declared after its fakes and therefore goes before them.
  Testing::ModuleFakes listening;
  listening.webServerPort = kWebServerPort;
  std::unique_ptr<Module> module = listening.MakeModule();
  EXPECT_THAT(listening.HostReports(), ElementsAre("ControlServerPort(62015)"));
}

// Neither concerns a panel of this plug-in that could read it: the hint points to the editor's own,
// and the other alert says that there is none.
TEST_F(ModuleStreamingTest, TheConfigureHintAndTheControlPortAlertAreShownButNotQueued) {
  Host().HostHandler_AsyncShowConfigureAlert();
  Host().HostHandler_AsyncShowControlServerUnavailableAlert();
  EXPECT_THAT(_fakes.ShownAlerts(),
              ElementsAre(ShownAlert{"alert", AlertStyle::Information, "",
                                     "To control the Tamsel plugin please select Tools > Tamsel in the main menu.",
                                     std::nullopt},
                          ShownAlert{"alert", AlertStyle::Error, "Control Panel Unavailable",
                                     "Another program is using port 62015, which the Tamsel plugin needs for its "
                                     "control panel. Please quit that program, then restart Avid Media Composer.",
                                     std::nullopt}));
  // Other alerts of the hub, such as those for refused keys, are both queued and shown; these two
  // must leave the queue empty.
  EXPECT_THAT(TakeQueuedAlerts(), IsEmpty());
}

}  // namespace
}  // namespace Tamsel
