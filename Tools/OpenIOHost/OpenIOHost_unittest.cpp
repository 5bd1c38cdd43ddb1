// openio-host as its users run it: the program with the real plug-in bundle, a real receiver on
// loopback, streaming started through the control server as the panel does, and an interrupt
// that ends it all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "06-Common/WebServer.h"
#include "06-Common/WebServerTestSupport.h"
#include "PanelAppTesting.h"
#include "Support/ChildProcess.h"
#include "Support/ControlPanelClient.h"
#include "Support/DesktopServices.h"
#include "Support/FixedPortLock.h"
#include "Support/FreePort.h"
#include "Support/MediaReceiver.h"
#include "Support/NginxRtmpServer.h"

namespace Tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kControlServerPort = 62015;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The process that claims `window` (_NET_WM_PID); none without the claim.
std::optional<pid_t> WindowProcessIdQ(const std::string& display, xcb_window_t window) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  std::optional<pid_t> pidQ;
  if (!xcb_connection_has_error(connection)) {
    const char kName[] = "_NET_WM_PID";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof kName - 1, kName), nullptr);
    if (atom && atom->atom != XCB_NONE) {
      xcb_get_property_reply_t* property = xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
      if (property && xcb_get_property_value_length(property) == 4) {
        pidQ = static_cast<pid_t>(*static_cast<uint32_t*>(xcb_get_property_value(property)));
      }
      std::free(property);
    }
    std::free(atom);
  }
  xcb_disconnect(connection);
  return pidQ;
}

// Whether process `pid` still runs (a zombie that nobody reaped has ended).
bool IsProcessRunning(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

size_t CountOf(const std::string& text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::vector<std::string> TitlesOf(const std::vector<Testing::PanelAlert>& alerts) {
  std::vector<std::string> titles;
  for (const Testing::PanelAlert& alert : alerts) titles.push_back(alert.title);
  return titles;
}

// The alerts in the documents that have come on `watch` so far.
std::vector<Testing::PanelAlert> TakeWatchedAlerts(Testing::WatchConnection& watch) {
  std::vector<Testing::PanelAlert> alerts;
  while (std::optional<std::string> lineQ = watch.ReadLine(200ms)) {
    nlohmann::json document = nlohmann::json::parse(*lineQ, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object() || !document.contains("alerts")) continue;
    for (const nlohmann::json& alert : document["alerts"]) {
      alerts.push_back({alert.value("title", ""), alert.value("message", "")});
    }
  }
  return alerts;
}

// An environment variable that the test changes for the programs it starts, put back afterwards.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const char* name, const char* valueQ) : _name(name) {
    if (const char* old = std::getenv(name)) _oldQ = old;
    if (valueQ) {
      ::setenv(name, valueQ, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironmentVariable() {
    if (_oldQ) {
      ::setenv(_name, _oldQ->c_str(), 1);
    } else {
      ::unsetenv(_name);
    }
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  const char* _name;
  std::optional<std::string> _oldQ;
};

class OpenIOHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "openio-host-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    _folder = pattern;
    _logPath = fs::path(TAMSEL_TEST_OUTPUT_DIR) / (TestName() + ".log");
    fs::remove(_logPath);
  }

  void TearDown() override {
    _host.reset();
    std::error_code error;
    fs::remove_all(_folder, error);
  }

  fs::path Home() const { return _folder / "home"; }

  // The settings the user saved before: `configJson` in the plug-in's "Config.json".
  void WriteConfig(const std::string& configJson) {
    fs::path folder = Home() / ".config/Tamsel/Plugins/Avid Media Composer";
    fs::create_directories(folder);
    std::ofstream(folder / "Config.json") << configJson;
  }

  void StartHost(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TAMSEL_OPENIO_HOST);
    _host = std::make_unique<Testing::ChildProcess>(arguments, _logPath.string());
  }

  std::string Log() const { return ReadFile(_logPath); }

  bool WaitForLog(const std::regex& pattern, std::chrono::milliseconds timeout) {
    return Testing::WaitUntil([&] { return std::regex_search(Log(), pattern); }, static_cast<int>(timeout.count()));
  }

  // Waits until the program printed `count` more status lines (one a second) than it had at the call.
  bool WaitForStatusLines(size_t count) {
    const size_t seen = CountOf(Log(), "openio-host: frames ");
    return Testing::WaitUntil([&] { return CountOf(Log(), "openio-host: frames ") >= seen + count; }, 30'000);
  }

  // The program's last line: the pictures it played and the device's underruns.
  std::optional<std::pair<int64_t, int64_t>> DoneLineQ() const {
    std::smatch match;
    std::string log = Log();
    static const std::regex kDone(R"(openio-host: done frames (\d+) underruns (\d+))");
    if (!std::regex_search(log, match, kDone)) return std::nullopt;
    return std::pair<int64_t, int64_t>{std::stoll(match[1]), std::stoll(match[2])};
  }

  fs::path _folder;
  fs::path _logPath;
  std::unique_ptr<Testing::ChildProcess> _host;
};

TEST_F(OpenIOHostTest, HelpDescribesTheCommandLineAndBadOptionsAreRefused) {
  StartHost({"--help"});
  ASSERT_EQ(_host->WaitForExitCode(10'000), 0);
  for (const char* option : {"--bundle", "--home", "--seconds", "--format", "--pixel", "--pause-every",
                             "--editor-version", "--no-window"}) {
    EXPECT_NE(Log().find(option), std::string::npos) << option;
  }

  fs::remove(_logPath);
  StartHost({"--format", "1080p61"});
  EXPECT_EQ(_host->WaitForExitCode(10'000), 2);
  EXPECT_NE(Log().find("--format"), std::string::npos) << Log();

  // Times whose nanoseconds would not fit the player's clock.
  for (const char* option : {"--seconds", "--pause-every"}) {
    fs::remove(_logPath);
    StartHost({option, "1e10"});
    EXPECT_EQ(_host->WaitForExitCode(10'000), 2) << option;
    EXPECT_NE(Log().find(std::string(option) + " takes"), std::string::npos) << Log();
  }

  fs::remove(_logPath);
  StartHost({"--bundle", (_folder / "no-such.acf").string(), "--no-window"});
  EXPECT_EQ(_host->WaitForExitCode(10'000), 1);
  EXPECT_NE(Log().find("no plug-in library"), std::string::npos) << Log();
}

// A format the device does not offer in the chosen pixel format ends the program with the
// device's word for it, after a clean shut-down of the plug-in.
TEST_F(OpenIOHostTest, AFormatTheDeviceDoesNotOfferEndsTheRunCleanly) {
  Testing::FixedPortLock portLock(kControlServerPort);
  StartHost({"--home", Home().string(), "--no-window", "--format", "1000p25"});
  ASSERT_EQ(_host->WaitForExitCode(60'000), 1) << Log();
  EXPECT_NE(Log().find("offers no format 1000p25"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("cannot be unloaded"), std::string::npos) << Log();
}

// The main job: pictures and a tone played into the plug-in, streamed once the panel asks, and an
// interrupt that stops, shuts the plug-in down and leaves nothing behind. The receiver is nginx's
// RTMP module recording to a file.
TEST_F(OpenIOHostTest, StreamsThePlayedPicturesAndEndsCleanlyOnInterrupt) {
  if (!Testing::NginxRtmpServer::IsAvailable()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
  Testing::FixedPortLock portLock(kControlServerPort);
  Testing::NginxRtmpServer server;
  const std::string url = "rtmp://localhost:" + std::to_string(server.Port()) + "/live/openio";
  WriteConfig(R"({"streamKey": ")" + url + R"(", "streamingMode": "sendro"})");
  StartHost({"--home", Home().string(), "--no-window", "--format", "720p25", "--pixel", "uyvy601"});

  // Playing, with the control server up.
  ASSERT_TRUE(WaitForLog(std::regex("openio-host: frames [1-9]"), 60s)) << Log();
  Testing::HttpResponse response = Testing::SendPanelRequest(kControlServerPort, "POST", "/start-streaming");
  ASSERT_EQ(response.status, 200) << response.raw;
  ASSERT_TRUE(WaitForLog(std::regex("streaming Streaming"), 30s)) << Log();
  std::this_thread::sleep_for(4s);

  ASSERT_EQ(::kill(_host->Pid(), SIGINT), 0);
  ASSERT_EQ(_host->WaitForExitCode(30'000), 0) << Log();
  std::optional<std::pair<int64_t, int64_t>> doneQ = DoneLineQ();
  ASSERT_TRUE(doneQ) << Log();
  EXPECT_GT(doneQ->first, 25 * 4);
  EXPECT_EQ(Log().find("the device logged"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("cannot be unloaded"), std::string::npos) << Log();

  Testing::MediaStats stats =
      Testing::MediaReceiver::DecodeFile(server.RecordedFilePath("openio"), Testing::MediaReceiver::Container::Flv);
  EXPECT_GT(stats.decodedPictures, 25 * 3);
  // The pictures carry their numbers through scaling, encoding and decoding.
  EXPECT_GT(stats.pictureIds.size(), 25u * 3);
  EXPECT_GT(stats.AudioSeconds(), 3.0);
}

// The program shows the stream's status without reading the panel's documents, so a panel open
// beside it gets every alert: here the refusal of a start without a stream key.
TEST_F(OpenIOHostTest, APanelBesideTheProgramGetsEveryAlertWhileTheProgramShowsTheStatus) {
  Testing::FixedPortLock portLock(kControlServerPort);
  StartHost({"--home", Home().string(), "--no-window", "--format", "720p25"});
  ASSERT_TRUE(WaitForLog(std::regex("openio-host: frames [1-9]"), 60s)) << Log();
  Testing::WatchConnection watch(kControlServerPort);
  ASSERT_NE(watch.ReadHead(10s), "");

  Testing::ControlPanelClient panel;
  ASSERT_EQ(panel.Post("/start-streaming"), 200);
  // Time for the program's status line to have been refreshed twice.
  ASSERT_TRUE(WaitForStatusLines(2)) << Log();
  panel.CollectAlertsFor(500ms);
  EXPECT_THAT(TitlesOf(panel.Alerts()), ::testing::ElementsAre("Stream Key is Missing")) << Log();
  EXPECT_TRUE(std::regex_search(Log(), std::regex("frames [0-9]+ underruns [0-9]+ streaming NotStreaming"))) << Log();
}

// Where the panel's port is held by another program, here another plug-in that streams and has an
// alert for its panel, the program says so and ends: it never offers that panel, shows that stream's
// status or takes its alerts.
TEST_F(OpenIOHostTest, WhenThePanelsPortIsTakenTheProgramSaysSoAndLeavesTheOtherPanelAlone) {
  Testing::FixedPortLock portLock(kControlServerPort);
  Testing::ScriptedWebServerDelegate other;
  std::unique_ptr<WebServer> otherServer = CreateWebServerUp(&other, kControlServerPort);
  ASSERT_EQ(otherServer->GetPortQz(), kControlServerPort);
  other.SetServer(otherServer.get());
  other.SetStreamingStatus(StreamingStatus::Streaming);
  other.QueueAlert("Streaming Error", "The other plug-in's alert.");

  StartHost({"--home", Home().string(), "--no-window", "--seconds", "4", "--editor-version", "22.12"});
  EXPECT_EQ(_host->WaitForExitCode(60'000), 1) << Log();
  EXPECT_NE(Log().find("port 62015 on 127.0.0.1 is taken by another program"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("its panel:"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("streaming Streaming"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("cannot be unloaded"), std::string::npos) << Log();
  // Not even the panel application was started for it.
  EXPECT_EQ(other.CallCount("WebServer_BgFillCombined"), 0);
  EXPECT_EQ(other.CallCount("WebServer_BgHandlePanelStartedWatchingCombined"), 0);
  other.SetServer(nullptr);
  otherServer.reset();
}

// On a machine without a display the editor's pictures stream without any alert about screen
// capture, and the program says why it has no project window. Asking for the project window while
// streaming then ends the stream with an alert that names the missing display, not a permission.
TEST_F(OpenIOHostTest, WithoutADisplayTheEditorsPicturesStreamWithoutAScreenCaptureAlert) {
  Testing::FixedPortLock portLock(kControlServerPort);
  ScopedEnvironmentVariable noDisplay("DISPLAY", nullptr);
  const int receiverPort = Testing::PickFreeLoopbackPort(/*udp=*/true);
  Testing::SrtListener receiver(receiverPort, "", Testing::SrtListener::kLocalhostAddress);
  WriteConfig(R"({"streamKey": "srt://localhost:)" + std::to_string(receiverPort) + R"(", "streamingMode": "sendro"})");
  StartHost({"--home", Home().string(), "--format", "720p25"});
  ASSERT_TRUE(WaitForLog(std::regex("openio-host: frames [1-9]"), 60s)) << Log();
  EXPECT_NE(Log().find("openio-host: no project window: no X display is named"), std::string::npos) << Log();

  // A panel opens, as the user's does, and streams.
  Testing::WatchConnection watch(kControlServerPort);
  ASSERT_NE(watch.ReadHead(10s), "");
  Testing::ControlPanelClient panel;
  ASSERT_EQ(panel.Post("/start-streaming"), 200);
  ASSERT_TRUE(panel.WaitForStreamingStatus(2, 30s)) << Log();
  EXPECT_TRUE(receiver.WaitForBytes(1, 10s));
  panel.CollectAlertsFor(1500ms);
  EXPECT_THAT(panel.Alerts(), ::testing::IsEmpty()) << Log();
  EXPECT_THAT(TakeWatchedAlerts(watch), ::testing::IsEmpty()) << Log();

  Testing::HttpResponse response =
      Testing::SendPanelRequest(kControlServerPort, "POST", "/set-config", R"({"streamingMode": "gui"})");
  ASSERT_EQ(response.status, 200) << response.raw;
  EXPECT_TRUE(panel.WaitForStreamingStatus(0, 30s)) << Log();
  panel.CollectAlertsFor(1500ms);
  // The watching panel's document of the stop may have carried it.
  std::vector<Testing::PanelAlert> alerts = TakeWatchedAlerts(watch);
  alerts.insert(alerts.end(), panel.Alerts().begin(), panel.Alerts().end());
  ASSERT_EQ(alerts.size(), 1u) << Log();
  EXPECT_EQ(alerts[0].title, "Could not stream GUI");
  EXPECT_NE(alerts[0].message.find("No display could be reached"), std::string::npos) << alerts[0].message;
  EXPECT_EQ(Log().find("Privacy"), std::string::npos) << Log();
}

// Without --home the settings live in a temporary HOME that is gone afterwards; --pause-every
// stops and restarts the editor's clock, and each restart preloads and starts again.
TEST_F(OpenIOHostTest, PausesTheClockWhenAskedAndRemovesItsTemporaryHome) {
  Testing::FixedPortLock portLock(kControlServerPort);
  const std::string tempRoot = (_folder / "tmp").string();
  fs::create_directories(tempRoot);
  ::setenv("TMPDIR", tempRoot.c_str(), 1);
  StartHost({"--no-window", "--seconds", "3", "--pause-every", "1", "--format", "1080p30"});
  ::unsetenv("TMPDIR");
  ASSERT_EQ(_host->WaitForExitCode(60'000), 0) << Log();
  std::optional<std::pair<int64_t, int64_t>> doneQ = DoneLineQ();
  ASSERT_TRUE(doneQ) << Log();
  // Two seconds of play in three (1 s, a pause of 1 s, 1 s), three pictures preloaded at each start.
  EXPECT_GT(doneQ->first, 30);
  EXPECT_LT(doneQ->first, 30 * 2 + 2 * 3 + 5);
  // (Libraries may leave folders of their own there, PulseAudio's for one.)
  std::string homesLeft;
  for (const auto& entry : fs::directory_iterator(tempRoot)) {
    if (entry.path().filename().string().starts_with("openio-host-")) homesLeft += entry.path().string() + " ";
  }
  EXPECT_EQ(homesLeft, "") << "the temporary HOME is removed";
}

// An editor without panels of its own: opening the device's control panel starts the panel
// application from the bundle, which shows the live panel next to the editor's project window;
// when the plug-in shuts down, the control server's last document closes it.
TEST_F(OpenIOHostTest, OnAnEditorWithoutPanelsThePluginsPanelApplicationShowsUntilShutDown) {
  if (!Testing::IsToolAvailable("Xvfb") || !Testing::IsToolAvailable("dbus-daemon")) {
    GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
  }
  Testing::FixedPortLock portLock(kControlServerPort);
  Testing::XvfbServer xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.IsRunning());
  Testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.IsRunning());
  // The desktop the application expects, all of it the test's own.
  const fs::path runtime = _folder / "runtime";
  fs::create_directories(runtime);
  ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (runtime / "cache").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  Testing::X11Desktop desktop(xvfb.Display());
  ASSERT_TRUE(desktop.IsConnected());

  StartHost({"--home", Home().string(), "--editor-version", "22.12", "--format", "720p25"});
  // The project window is the host's; the panel application's window has its fixed size.
  std::vector<xcb_window_t> projectWindows;
  xcb_window_t panelWindow = 0;
  ASSERT_TRUE(Testing::WaitUntil(
      [&] {
        projectWindows = desktop.FindWindows(_host->Pid());
        for (xcb_window_t window : desktop.FindWindows()) {
          std::optional<Testing::WindowGeometry> geometryQ = desktop.GeometryQ(window);
          if (geometryQ && geometryQ->width == 360 && geometryQ->height == 570) panelWindow = window;
        }
        return projectWindows.size() == 1 && panelWindow != 0;
      },
      60'000))
      << Log();
  std::optional<pid_t> panelPidQ = WindowProcessIdQ(xvfb.Display(), panelWindow);
  ASSERT_TRUE(panelPidQ);
  EXPECT_NE(*panelPidQ, _host->Pid());
  EXPECT_TRUE(IsProcessRunning(*panelPidQ));

  // The page has loaded from the plug-in's control server: the window is no longer blank.
  Testing::ScreenPicture panel;
  EXPECT_TRUE(Testing::WaitUntil(
      [&] {
        std::optional<Testing::WindowGeometry> geometryQ = desktop.GeometryQ(panelWindow);
        if (!geometryQ) return false;
        panel = desktop.Capture(*geometryQ);
        return panel.width == 360 && panel.height == 570 && panel.ShareOf(Testing::Rgb{0, 0, 0}, 0) < 0.1;
      },
      30'000));
  panel.SavePng((fs::path(TAMSEL_TEST_OUTPUT_DIR) / "openio-host-live-panel.png").string());
  if (std::optional<Testing::WindowGeometry> geometryQ = desktop.GeometryQ(projectWindows.front())) {
    desktop.Capture(*geometryQ).SavePng((fs::path(TAMSEL_TEST_OUTPUT_DIR) / "openio-host-project-window.png").string());
  }

  ASSERT_EQ(::kill(_host->Pid(), SIGINT), 0);
  EXPECT_EQ(_host->WaitForExitCode(30'000), 0) << Log();
  EXPECT_TRUE(Testing::WaitUntil([&] { return desktop.FindWindows().empty(); }, 10'000));
  EXPECT_TRUE(Testing::WaitUntil([&] { return !IsProcessRunning(*panelPidQ); }, 10'000));
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "NO_AT_BRIDGE"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace Tamsel
