// The hub's start-up and shut-down, on recording fakes of every component.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "02-Frame/BufferedVideoFrame.h"
#include "02-Frame/VideoFrame.h"
#include "10-Module/ModuleImp.h"
#include "10-Module/ModuleTestFakes.h"

namespace Tamsel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Testing::MakeAudioOutputDevice;
using Testing::ModuleFakes;
using Testing::ModuleTest;

// The components in the order the hub makes them, and in the order it destroys them.
const std::vector<std::string> kMadeInOrder = {
    "make DisplayManager",
    "make HostHandler",
    "make GstreamerSupport",
    "make VideoMonitorManager",
    "make GuiStreamer",
    "make Streamer",
    "make AudioMonitor",
    "make Muxer",
    "make VideoMonitorPipeline",
    "make AudioOutputDeviceManager",
    "make WebServer",
    "make PanelWatcher",
    "make StreamingModeSwitcher",
    "make SleepWatcher",
    "make AppFocusWatcher",
    "make TvuTracker",
};
// Not simply the reverse of the order above: AppFocusWatcher goes before TvuTracker, and
// AudioOutputDeviceManager goes last. Two calls belong to the sequence, PrepareForDestruction
// right before the tracker goes and the stop of the capture before the pipeline and the muxer go.
// WebServer is destroyed while the muxer and the streamers still exist, so a late request does not
// meet destroyed ones.
const std::vector<std::string> kDestroyedInOrder = {
    "destroy AppFocusWatcher",
    "TvuTracker.PrepareForDestruction()",
    "destroy TvuTracker",
    "destroy SleepWatcher",
    "destroy StreamingModeSwitcher",
    "destroy PanelWatcher",
    "destroy WebServer",
    "GuiStreamer.StopStreamingIfNeeded()",
    "destroy VideoMonitorPipeline",
    "destroy Muxer",
    "destroy AudioMonitor",
    "destroy Streamer",
    "destroy GuiStreamer",
    "destroy VideoMonitorManager",
    "destroy GstreamerSupport",
    "destroy HostHandler",
    "destroy DisplayManager",
    "destroy AudioOutputDeviceManager",
};

// With no settings file, the defaults are written exactly once. Their "-" means off for both
// monitors, so the muxer is told once not to feed the audio monitor. ElementsAre also fails on a
// second, redundant call.
TEST_F(ModuleTest, FirstStartWritesTheDefaultsAndStreamsTheWindowWhileTheClockStands) {
  StartModule();
  ASSERT_TRUE(_fakes.configFile.has_value());
  EXPECT_EQ(*_fakes.configFile, MakeDefaultConfig());
  EXPECT_EQ(_fakes.configFile->audioMonitorDeviceUid, "-");
  EXPECT_EQ(_fakes.configFile->videoMonitorDisplayUid, "-");
  EXPECT_EQ(_fakes.configWrites, 1);
  EXPECT_THAT(_fakes.log.EventsStartingWith("Muxer.SetAudioMonitorEnabled"),
              ElementsAre("Muxer.SetAudioMonitorEnabled(false)"));
  EXPECT_THAT(_fakes.log.EventsStartingWith("Muxer.SetEffectiveStreamingMode"),
              ElementsAre("Muxer.SetEffectiveStreamingMode(gui)"));
}

TEST_F(ModuleTest, TheVideoMonitorStartsFromTheDisplaysAndTheSettingsAndGetsARepairedDisplay) {
  _fakes.displays = {_fakes.MakeDisplay("HDMI-1", 63)};
  _fakes.configFile = MakeDefaultConfig();
  _fakes.configFile->videoMonitorDisplayUid = "71";  // gone since the last start
  _fakes.configFile->videoMonitorWindowFrameQe = "{{10,20},{640,360}}";
  StartModule();
  // The stored uid 71 is handed over first, although only display 63 is listed, and the repaired
  // "-" follows as a separate call. The exact match fixes this order and rules out further calls
  // to the manager.
  EXPECT_THAT(_fakes.log.EventsStartingWith("VideoMonitorManager."),
              ElementsAre("VideoMonitorManager.SetDisplays(1)", "VideoMonitorManager.SetConfigDisplayUid(71)",
                          "VideoMonitorManager.SetConfigWindowFrameQe({{10,20},{640,360}})",
                          "VideoMonitorManager.SetConfigDisplayUid(-)"));
  // The repair reaches the settings file as well, so the next start does not meet the vanished
  // display again.
  EXPECT_EQ(_fakes.configFile->videoMonitorDisplayUid, "-");
}

TEST_F(ModuleTest, ComponentsAreMadeAndDestroyedInTheirOrder) {
  StartModule();
  EXPECT_THAT(_fakes.log.EventsStartingWith("make "), ElementsAreArray(kMadeInOrder));
  // Without this the "make" events and the start-up calls would stand before the shut-down events
  // and the exact comparison would fail.
  _fakes.log.Clear();
  _module.reset();
  EXPECT_THAT(_fakes.log.Events(), ElementsAreArray(kDestroyedInOrder));
}

TEST_F(ModuleTest, AFailedStartUndoesWhatWasMadeInTheShutDownOrder) {
  // The last one: the control server and the watchers already run.
  _fakes.failingFactory = "TvuTracker";
  // The exception leaves MakeModule before it returns, so _module stays empty and the destroy
  // events below come from the failed creation itself.
  EXPECT_THROW(StartModule(), std::runtime_error);
  std::vector<std::string> expected(kDestroyedInOrder.begin(), kDestroyedInOrder.end());
  // Keeps the "destroy" entries and drops the one of TvuTracker, which was never made: of the 18
  // entries, the two calls and that one go, and 15 remain. The comparison looks at "destroy "
  // events only, so it does not settle which other calls a failed start makes.
  std::erase_if(expected, [](const std::string& event) {
    return !event.starts_with("destroy ") || event.find("TvuTracker") != std::string::npos;
  });
  EXPECT_THAT(_fakes.log.EventsStartingWith("destroy "), ElementsAreArray(expected));
}

TEST(ModuleStartTest, TheStoredSettingsAreRepairedButOnlyAVanishedDeviceOrDisplayRewritesTheFile) {
  struct Case {
    const char* name;
    std::string storedDeviceUid;
    std::string storedDisplayUid;
    int storedVolume;
    bool listsRead;
    std::string expectedDeviceUid;
    std::string expectedDisplayUid;
    int expectedWrites;
  };
  // "~" stands for the default device, "window" is a display choice that needs no listed display,
  // and "-" is off. A vanished device is replaced by the first listed one, sink-a, but a vanished
  // display is turned off. If the lists could not be read, a missing entry proves nothing, so the
  // stored values stay. The volume of 400 leads to no write by itself.
  const Case cases[] = {
      {"listed ones stay", "sink-b", "63", 100, true, "sink-b", "63", 0},
      {"the default and off stay", "~", "window", 100, true, "~", "window", 0},
      {"a vanished device becomes the first listed", "sink-gone", "63", 100, true, "sink-a", "63", 1},
      {"a vanished display becomes off", "sink-b", "71", 100, true, "sink-b", "-", 1},
      {"lists that could not be read change nothing", "sink-gone", "71", 100, false, "sink-gone", "71", 0},
      {"a record repair alone is not written", "sink-b", "63", 400, true, "sink-b", "63", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFakes fakes;
    fakes.displays = {fakes.MakeDisplay("HDMI-1", 63)};
    fakes.displaysRead = c.listsRead;
    fakes.devices = {MakeAudioOutputDevice("Speakers", "sink-a"), MakeAudioOutputDevice("Headphones", "sink-b")};
    fakes.devicesRead = c.listsRead;
    Config stored = MakeDefaultConfig();
    stored.audioMonitorDeviceUid = c.storedDeviceUid;
    stored.videoMonitorDisplayUid = c.storedDisplayUid;
    stored.volume = c.storedVolume;
    fakes.configFile = stored;
    // Declared after the fakes, so it is destroyed first; the hub's components still log into the
    // fakes while they go.
    auto module = fakes.MakeModule();
    EXPECT_EQ(fakes.configWrites, c.expectedWrites);
    EXPECT_EQ(fakes.configFile->audioMonitorDeviceUid, c.expectedDeviceUid);
    EXPECT_EQ(fakes.configFile->videoMonitorDisplayUid, c.expectedDisplayUid);
    EXPECT_EQ(fakes.configFile->volume, c.storedVolume);  // the file keeps what it had
  }
}

// The hub on the real settings file: a file it cannot use starts the plug-in from the defaults, and
// the first save, here that of a changed device list alone, keeps it beside the new one, stream key
// and all; later saves (a volume change) leave the kept file alone, and a later file it cannot use
// takes the kept copy's place without the save being dropped.
TEST(ModuleStartTest, ASettingsFileThatCannotBeUsedIsKeptWhenTheSettingsAreFirstSaved) {
  // mkdtemp replaces the X characters in place, so the string has to be writable, and the folder
  // path may be taken from it only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "tamsel-module-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  const std::filesystem::path file = folder / "Config.json";
  // Well-formed JSON whose bitrate is a word. The stream key is there to show that the user's own
  // data survives in the kept file.
  const std::string userText = R"({"streamKey":"srt://localhost:9000?streamid=user-key","videoBitrate":"high"})";
  std::ofstream(file) << userText;
  auto readText = [](const std::filesystem::path& path) {
    std::ifstream stream(path);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  };

  ModuleFakes fakes;
  fakes.devices = {MakeAudioOutputDevice("Speakers", "sink-a"), MakeAudioOutputDevice("Headphones", "sink-b")};
  // Only the three settings functions are replaced by ones on the real file; the components stay
  // fakes. The lambdas refer to `file`, so it has to outlive the hub.
  ModuleFactories factories = fakes.MakeFactories();
  factories.doesConfigFileExist = [&] { return DoesConfigFileExistAt(file); };
  factories.readConfig = [&] { return ReadConfigFrom(file); };
  factories.writeConfig = [&](const Config& config) { WriteConfigTo(config, file); };
  std::unique_ptr<Module> module = CreateModuleUp(nullptr, nullptr, std::move(factories));
  // The hub was not made by MakeModule, so ModuleAs is of no use here and the interface is reached
  // by a direct cast.
  auto& web = dynamic_cast<WebServerDelegate&>(*module);
  Config config;
  web.WebServer_BgFillConfig(&config);
  EXPECT_EQ(config, MakeDefaultConfig());
  EXPECT_EQ(readText(file), userText);  // not written at start-up

  // The default monitor device is off, so the new list changes no setting, yet the hub saves. That
  // makes it the first save, and the old text moves to the kept path.
  dynamic_cast<AudioOutputDeviceManagerDelegate&>(*module).AudioOutputDeviceManager_HandleDeviceListChanged(false);
  const std::filesystem::path kept = MakeUnusableConfigFilePath(file);
  EXPECT_EQ(readText(kept), userText);
  EXPECT_EQ(ReadConfigFrom(file), MakeDefaultConfig());

  // `config` still holds the defaults read above, so the volume is the only change. The file on
  // disk is usable now, so there is nothing to set aside and the kept copy must stay as it was.
  config.volume = 30;
  web.WebServer_BgSetConfig(&config);
  EXPECT_EQ(ReadConfigFrom(file).volume, 30);
  EXPECT_EQ(readText(kept), userText);

  // A second file it cannot use, edited by hand since: it takes the kept copy's place, and the
  // settings that the panel was told are saved are saved.
  const std::string laterText = R"({"streamKey":"srt://localhost:9000?streamid=later-key","volume":"loud"})";
  // Replaces the file without the hub's knowledge. The temporary stream closes at the end of the
  // statement, so the text is on disk before the next save looks at the file.
  std::ofstream(file, std::ios::trunc) << laterText;
  // Differs from the 30 saved before, so a save that was dropped would show.
  config.volume = 40;
  web.WebServer_BgSetConfig(&config);
  EXPECT_EQ(ReadConfigFrom(file).volume, 40);
  EXPECT_EQ(readText(kept), laterText);
  // The hub goes before the folder does, because its settings functions still point into it.
  module.reset();
  std::filesystem::remove_all(folder);
}

TEST(ModuleStartTest, TheMonitorDeviceDecidesWhetherTheMuxerFeedsTheAudioMonitor) {
  struct Case {
    const char* storedDeviceUid;
    bool hasDefaultDevice;
    const char* expected;
  };
  // "~" follows the system's default device and ends as "none" if there is none. "sink-b" is found
  // in the list without any default, and "-" stays off even though a default exists.
  const Case cases[] = {
      {"~", true, "sink-a"},
      {"~", false, "none"},
      {"sink-b", false, "sink-b"},
      {"-", true, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storedDeviceUid);
    ModuleFakes fakes;
    fakes.devices = {MakeAudioOutputDevice("Speakers", "sink-a"), MakeAudioOutputDevice("Headphones", "sink-b")};
    if (c.hasDefaultDevice) fakes.defaultDeviceQ = fakes.devices[0];
    Config stored = MakeDefaultConfig();
    stored.audioMonitorDeviceUid = c.storedDeviceUid;
    fakes.configFile = stored;
    auto module = fakes.MakeModule();
    std::string expected = c.expected;
    EXPECT_THAT(fakes.log.EventsStartingWith("AudioMonitor.Set"),
                ElementsAre("AudioMonitor.SetAudioOutputDeviceQ(" + expected + ")"));
    // The muxer's switch follows the device that was found, not the stored text: "~" without a
    // default device turns it off just like "-".
    EXPECT_THAT(
        fakes.log.EventsStartingWith("Muxer.SetAudioMonitorEnabled"),
        ElementsAre(expected == "none" ? "Muxer.SetAudioMonitorEnabled(false)" : "Muxer.SetAudioMonitorEnabled(true)"));
  }
}

TEST(ModuleStartTest, TheStoredStreamingModeReachesTheMuxer) {
  ModuleFakes fakes;
  Config stored = MakeDefaultConfig();
  stored.streamingMode = UserStreamingMode::Sendro;
  fakes.configFile = stored;
  auto module = fakes.MakeModule();
  // The clock has not started here either, but unlike in the first-start test the stored choice
  // decides, so the mode is sendro instead of gui.
  EXPECT_THAT(fakes.log.EventsStartingWith("Muxer.SetEffectiveStreamingMode"),
              ElementsAre("Muxer.SetEffectiveStreamingMode(sendro)"));
}

TEST(ModuleShutDownTest, RequestsThatArriveOnceTheShutDownBeganDoNotStartOrStopStreaming) {
  // The control server asks to start, then to stop, while it is destroyed.
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "not streaming");
    ModuleFakes fakes;
    fakes.webServerRequestsWhileDestroyed = true;
    fakes.configFile = MakeDefaultConfig();
    fakes.configFile->streamKey = "live_key";
    auto module = fakes.MakeModule();
    if (streaming) fakes.ModuleAs<WebServerDelegate>()->WebServer_BgSetUserStreaming(true);
    // Removes the start made on purpose above, so anything found below was caused by the
    // shut-down.
    fakes.log.Clear();
    module.reset();
    EXPECT_THAT(fakes.log.EventsStartingWith("Muxer.SetUserStreaming"), ::testing::IsEmpty());
    // The prefix matches neither "GuiStreamer.StopStreamingIfNeeded()" nor "destroy Streamer",
    // both of which are expected in a shut-down.
    EXPECT_THAT(fakes.log.EventsStartingWith("Streamer."), ::testing::IsEmpty());
  }
}

// The buffer's contents do not matter; the muxer fake logs only the kind, here "sendro".
VideoFrame MakeConvertedHostFrame() {
  return VideoFrame(VideoFrameKind::Sendro, BufferedVideoFrame(ProvideVideoFrameBufferSp()));
}

TEST_F(ModuleTest, HostPicturesGoToTheStreamAndTheMonitorAndCapturedOnesToTheStreamOnly) {
  StartModule();
  _fakes.log.Clear();
  Host().HostHandler_HandleVideoFrame(MakeConvertedHostFrame());
  std::vector<VideoFrame> preloaded;
  preloaded.push_back(MakeConvertedHostFrame());
  preloaded.push_back(MakeConvertedHostFrame());
  Host().HostHandler_HandlePreloadedVideoFrames(std::move(preloaded));
  _fakes.ModuleAs<GuiStreamer::InstanceDelegate>()->GuiStreamer_HandleVideoFrame(
      BufferedVideoFrame(ProvideVideoFrameBufferSp()));
  // The full log is compared, so this also proves what does not happen: the captured picture adds
  // no tracker or monitor event. A single host picture goes to the tracker, then the muxer, then
  // the monitor.
  EXPECT_THAT(_fakes.log.Events(),
              ElementsAre("TvuTracker.HandleSendroVideoFrameReceived()", "Muxer.HandleVideoFrame(sendro)",
                          "VideoMonitorPipeline.PushVideoFrame()",
                          // the preloaded batch: the monitor's copies first, no word to the tracker
                          "VideoMonitorPipeline.PushVideoFrame()", "VideoMonitorPipeline.PushVideoFrame()",
                          "Muxer.HandlePreloadedVideoFrames(2)", "Muxer.HandleVideoFrame(gui)"));
}

// Pictures from the editor and from screen capture, clock ticks and the editor's frame rate keep
// coming while the hub shuts down: none may reach a component once it is being destroyed. The user
// streams the project window, so every clock start asks for capture.
TEST_F(ModuleTest, NothingReachesADestroyedComponentWhileTheShutDownRuns) {
  _fakes.componentsKeepReporting = true;
  _fakes.configFile = MakeDefaultConfig();
  _fakes.configFile->streamKey = "live_key";
  _fakes.configFile->streamingMode = UserStreamingMode::Gui;
  StartModule();
  Web().WebServer_BgSetUserStreaming(true);
  // Waits until pictures of both kinds have passed through the hub, so both reporting threads are
  // known to be at work when the shut-down begins. There is no time limit: if the hub stopped
  // forwarding one kind, the test would hang here instead of failing.
  while (_fakes.log.Count("Muxer.HandleVideoFrame(gui)") < 10 ||
         _fakes.log.Count("Muxer.HandleVideoFrame(sendro)") < 10) {
    std::this_thread::yield();
  }
  // Each reporting thread is joined by its own fake's destructor, so the reports go on through
  // part of the shut-down. Once this returns all of them have ended and the log is complete.
  _module.reset();

  std::vector<std::string> events = _fakes.log.Events();
  for (std::string component :
       {"Muxer", "GuiStreamer", "Streamer", "WebServer", "VideoMonitorPipeline", "VideoMonitorManager"}) {
    auto destroyed = std::find(events.begin(), events.end(), "destroy " + component);
    ASSERT_NE(destroyed, events.end());
    // Looks from the "destroy" event to the end of the log. The dot after the name and the match
    // at the start keep "GuiStreamer." events from counting against "Streamer".
    EXPECT_TRUE(std::none_of(destroyed, events.end(), [&](const std::string& event) {
      return event.starts_with(component + ".");
    })) << component;
  }
  // Capture is stopped before the muxer goes, and nothing starts it again.
  auto indexOfLast = [&](const std::string& event, ptrdiff_t end) {
    for (ptrdiff_t i = end - 1; i >= 0; --i) {
      if (events[i] == event) return i;
    }
    // -1 for "not found" sorts before each real index, which the comparisons below have to take
    // into account.
    return ptrdiff_t{-1};
  };
  ptrdiff_t muxerDestroyed = indexOfLast("destroy Muxer", std::ssize(events));
  ASSERT_GE(muxerDestroyed, 0);
  // Searches only the part before the muxer's destruction, so a stop that came later would not be
  // accepted.
  ptrdiff_t captureStopped = indexOfLast("GuiStreamer.StopStreamingIfNeeded()", muxerDestroyed);
  // Makes sure that capture was started at all; otherwise the -1 of a missing start would pass the
  // next check without proving anything.
  ASSERT_GE(indexOfLast("GuiStreamer.StartStreamingIfNeeded()", std::ssize(events)), 0);
  // The last start in the whole log must come before that stop: a start at 900, a stop at 905 and
  // the muxer's end at 907 pass, a start at 906 fails. A missing stop gives -1 and fails too.
  EXPECT_LT(indexOfLast("GuiStreamer.StartStreamingIfNeeded()", std::ssize(events)), captureStopped);
}

}  // namespace
}  // namespace Tamsel
