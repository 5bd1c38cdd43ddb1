// The panel application as a user meets it: under Xvfb, against a stand-in control server on
// 127.0.0.1:62015, with a fake default browser, looked at through screenshots of its window.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "01-Base1/MiscFuncs2-Linux.h"
#include "06-Common/WebServer.h"
#include "06-Common/WebServerTestSupport.h"
#include "PanelAppTesting.h"
#include "Support/ChildProcess.h"
#include "Support/DesktopServices.h"
#include "Support/FakeBrowser.h"
#include "Support/FixedPortLock.h"

namespace Tamsel {
namespace {

namespace fs = std::filesystem;
using Testing::PanelTestServer;
using Testing::Rgb;
using Testing::ScreenPicture;
using Testing::WaitUntil;
using Testing::WindowGeometry;

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
constexpr int kWindowWidth = 360;
constexpr int kWindowHeight = 570;
// The test pages' background, and the error page's (Resources/Error.html).
constexpr Rgb kPanelPageColour{32, 160, 96};
constexpr Rgb kErrorPageColour{31, 32, 35};
// The share of the window that a page's background covers once the page shows.
constexpr double kShownShare = 0.5;

std::string MakePanelPage(const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset='utf-8'><style>html,body{margin:0;height:100%;"
         "background:rgb(32,160,96);}a{display:block;height:50%;}</style></head><body>" +
         body + "</body></html>";
}

class PanelAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Testing::IsToolAvailable("Xvfb") || !Testing::IsToolAvailable("dbus-daemon")) {
      GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
    }
    _xvfb = std::make_unique<Testing::XvfbServer>(std::to_string(kScreenWidth) + "x" +
                                                  std::to_string(kScreenHeight) + "x24");
    ASSERT_TRUE(_xvfb->IsRunning()) << "Xvfb did not start";
    _bus = std::make_unique<Testing::PrivateSessionBus>();
    ASSERT_TRUE(_bus->IsRunning()) << "the session bus did not start";
    // Points the XDG folders at its own, where the application keeps its window position and
    // the web view its data.
    _browser = std::make_unique<Testing::FakeBrowser>();
    ASSERT_TRUE(_browser->IsInstalled());
    gchar* folder = g_dir_make_tmp("tamsel-panel-app-XXXXXX", nullptr);
    ASSERT_NE(folder, nullptr);
    _folder = folder;
    g_free(folder);
    // The browser's data folder stays first, but the system's must follow it: GSettings schemas,
    // MIME types and themes come from there.
    ::setenv("XDG_DATA_DIRS",
             (std::string(::getenv("XDG_DATA_DIRS")) + ":/usr/local/share:/usr/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (_folder / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", _folder.c_str(), 1);
    ::setenv("DISPLAY", _xvfb->Display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", _bus->Address().c_str(), 1);
    // No accessibility bus: the private bus starts no services.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    _desktop = std::make_unique<Testing::X11Desktop>(_xvfb->Display());
    ASSERT_TRUE(_desktop->IsConnected());
  }

  void TearDown() override {
    _apps.clear();
    _desktop.reset();
    _browser.reset();
    _bus.reset();
    _xvfb.reset();
    if (!_folder.empty()) {
      std::error_code error;
      fs::remove_all(_folder, error);
    }
  }

  // Starts the application as the plug-in does; its output goes to a log in the build tree.
  Testing::ChildProcess& StartApp() {
    std::string log = std::string(TAMSEL_TEST_OUTPUT_DIR) + "/" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    _apps.push_back(std::make_unique<Testing::ChildProcess>(std::vector<std::string>{TAMSEL_PANEL_APP}, log));
    return *_apps.back();
  }

  // The application's window once it is on the screen; 0 when it never appears.
  xcb_window_t WaitForWindow(Testing::ChildProcess& app) {
    xcb_window_t window = 0;
    WaitUntil([&] {
      auto windows = _desktop->FindWindows(app.Pid());
      if (windows.empty()) return false;
      window = windows.front();
      return true;
    });
    return window;
  }

  ScreenPicture Capture(xcb_window_t window) {
    std::optional<WindowGeometry> geometryQ = _desktop->GeometryQ(window);
    return geometryQ ? _desktop->Capture(*geometryQ) : ScreenPicture{};
  }

  // Waits until most of the window shows `colour`; saves the picture as "<name>.png" in the build
  // tree either way.
  bool WaitUntilShows(xcb_window_t window, Rgb colour, const std::string& name, int timeoutMs = 20000) {
    ScreenPicture picture;
    bool isShown = WaitUntil(
        [&] {
          picture = Capture(window);
          return picture.ShareOf(colour) > kShownShare;
        },
        timeoutMs);
    picture.SavePng(std::string(TAMSEL_TEST_OUTPUT_DIR) + "/" + name + ".png");
    return isShown;
  }

  // The application becomes active again, as when the user clicks another window and then its own.
  void Reactivate(xcb_window_t window) {
    if (!_otherWindow) _otherWindow = _desktop->MakeFocusableWindow();
    _desktop->Focus(_otherWindow);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _desktop->Focus(window);
  }

  // Holds the port for the whole test, server or not: a refused connection must be ours alone.
  Testing::FixedPortLock _portLock{62015};
  std::unique_ptr<Testing::XvfbServer> _xvfb;
  std::unique_ptr<Testing::PrivateSessionBus> _bus;
  std::unique_ptr<Testing::FakeBrowser> _browser;
  std::unique_ptr<Testing::X11Desktop> _desktop;
  fs::path _folder;
  xcb_window_t _otherWindow = 0;
  std::vector<std::unique_ptr<Testing::ChildProcess>> _apps;
};

TEST_F(PanelAppTest, ShowsThePanelInAWindowOfFixedSizeAndNeverReloadsIt) {
  // A page much taller than the window, which must not grow with it.
  PanelTestServer server(MakePanelPage("<h1>Panel</h1><div style='height:2000px'></div>"));
  ASSERT_TRUE(server.IsListening());
  Testing::ChildProcess& app = StartApp();
  xcb_window_t window = WaitForWindow(app);
  ASSERT_NE(window, 0u);

  EXPECT_TRUE(WaitUntilShows(window, kPanelPageColour, "panel-app-panel"));

  // Once loaded, the page stays as it is whenever the application becomes active again.
  Reactivate(window);
  Reactivate(window);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(server.CountRequests("/panel/"), 1);
  EXPECT_TRUE(app.IsRunning());

  // The page has long been laid out by now.
  std::optional<WindowGeometry> geometryQ = _desktop->GeometryQ(window);
  ASSERT_TRUE(geometryQ);
  EXPECT_EQ(geometryQ->width, kWindowWidth);
  EXPECT_EQ(geometryQ->height, kWindowHeight);
  // Window managers are told that its smallest size is also its largest.
  Testing::WindowSizeLimits limits = _desktop->SizeLimits(window);
  ASSERT_TRUE(limits.minimumQ && limits.maximumQ);
  EXPECT_EQ(*limits.minimumQ, std::make_pair(kWindowWidth, kWindowHeight));
  EXPECT_EQ(*limits.maximumQ, std::make_pair(kWindowWidth, kWindowHeight));
}

TEST_F(PanelAppTest, ShowsItsErrorPageWhenRefusedAndLoadsThePanelOnceActivatedAfterTheServerStarts) {
  Testing::ChildProcess& app = StartApp();
  xcb_window_t window = WaitForWindow(app);
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(WaitUntilShows(window, kErrorPageColour, "panel-app-error"));

  PanelTestServer server(MakePanelPage("<h1>Panel</h1>"));
  ASSERT_TRUE(server.IsListening());
  Reactivate(window);
  EXPECT_TRUE(WaitUntilShows(window, kPanelPageColour, "panel-app-panel-after-retry"));
  EXPECT_EQ(server.CountRequests("/panel/"), 1);
}

TEST_F(PanelAppTest, ShowsItsErrorPageWhenTheServerDoesNotAnswerWithinFiveSeconds) {
  PanelTestServer server(MakePanelPage("<h1>Panel</h1>"), PanelTestServer::PanelBehaviour::kHang);
  ASSERT_TRUE(server.IsListening());
  auto start = std::chrono::steady_clock::now();
  Testing::ChildProcess& app = StartApp();
  xcb_window_t window = WaitForWindow(app);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitUntil([&] { return server.CountRequests("/panel/") == 1; }));

  EXPECT_TRUE(WaitUntilShows(window, kErrorPageColour, "panel-app-timeout"));
  // However slow the machine, the page cannot give up before its time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

TEST_F(PanelAppTest, LinksOpenInTheDefaultBrowserAndThePanelStaysOnItsPage) {
  // The upper half of the page is an ordinary link, the lower half one that asks for a new window.
  PanelTestServer server(
      MakePanelPage("<a href='http://127.0.0.1:62015/elsewhere'>Elsewhere</a>"
                    "<a href='https://127.0.0.1:62015/blank' target='_blank'>Blank</a>"));
  ASSERT_TRUE(server.IsListening());
  Testing::ChildProcess& app = StartApp();
  xcb_window_t window = WaitForWindow(app);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitUntilShows(window, kPanelPageColour, "panel-app-links"));
  std::optional<WindowGeometry> geometryQ = _desktop->GeometryQ(window);
  ASSERT_TRUE(geometryQ);

  _desktop->Click(geometryQ->x + kWindowWidth / 2, geometryQ->y + kWindowHeight / 4);
  ASSERT_TRUE(WaitUntil([&] { return _browser->OpenedAddresses().size() == 1; }));
  _desktop->Click(geometryQ->x + kWindowWidth / 2, geometryQ->y + kWindowHeight * 3 / 4);
  ASSERT_TRUE(WaitUntil([&] { return _browser->OpenedAddresses().size() == 2; }));

  EXPECT_EQ(_browser->OpenedAddresses(),
            (std::vector<std::string>{"http://127.0.0.1:62015/elsewhere", "https://127.0.0.1:62015/blank"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.RequestedPaths(), std::vector<std::string>{"/panel/"});
  EXPECT_TRUE(WaitUntilShows(window, kPanelPageColour, "panel-app-after-links"));
}

TEST_F(PanelAppTest, TheQuitAddressInANewWindowEndsTheApplicationAndNoOtherDoes) {
  // The page first opens another address in a new window and reports that it did; it opens the
  // quit address only once the test lets it.
  PanelTestServer server(
      MakePanelPage("<script>"
                    "window.open('http://127.0.0.1:62015/other');"
                    "fetch('/opened-other').finally(function poll() {"
                    "  fetch('/may-quit').then(r => r.ok ? window.open(location.origin + '/quit')"
                    "                                    : setTimeout(poll, 100));"
                    "});"
                    "</script>"));
  ASSERT_TRUE(server.IsListening());
  Testing::ChildProcess& app = StartApp();
  ASSERT_TRUE(WaitUntil([&] { return server.CountRequests("/opened-other") == 1; }));
  EXPECT_EQ(app.WaitForExitCode(1000), std::nullopt) << "another new window ended the application";

  server.Serve("/may-quit", "yes");
  EXPECT_EQ(app.WaitForExitCode(20000), 0);
  EXPECT_EQ(server.CountRequests("/other"), 0);
  EXPECT_EQ(server.CountRequests("/quit"), 0);
}

TEST_F(PanelAppTest, ClosingTheWindowEndsTheApplicationWhichReopensWhereItWasLeft) {
  PanelTestServer server(MakePanelPage("<h1>Panel</h1>"));
  ASSERT_TRUE(server.IsListening());
  // A position remembered on a monitor that is gone: the window comes up centred instead.
  fs::path store = fs::path(::getenv("XDG_CONFIG_HOME")) / "Tamsel" / "OpenIO Panel" / "Window Frames.ini";
  fs::create_directories(store.parent_path());
  std::ofstream(store) << "[Main]\nx=5000\ny=4000\n";

  Testing::ChildProcess& first = StartApp();
  xcb_window_t window = WaitForWindow(first);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitUntilShows(window, kPanelPageColour, "panel-app-centred"));
  std::optional<WindowGeometry> geometryQ = _desktop->GeometryQ(window);
  ASSERT_TRUE(geometryQ);
  EXPECT_EQ(geometryQ->x, (kScreenWidth - kWindowWidth) / 2);
  EXPECT_EQ(geometryQ->y, (kScreenHeight - kWindowHeight) / 2);

  _desktop->Move(window, 40, 30);
  ASSERT_TRUE(WaitUntil([&] { return _desktop->GeometryQ(window)->x == 40; }));
  _desktop->Close(window);
  EXPECT_EQ(first.WaitForExitCode(20000), 0);

  Testing::ChildProcess& second = StartApp();
  window = WaitForWindow(second);
  ASSERT_NE(window, 0u);
  geometryQ = _desktop->GeometryQ(window);
  ASSERT_TRUE(geometryQ);
  EXPECT_EQ(geometryQ->x, 40);
  EXPECT_EQ(geometryQ->y, 30);
}

TEST_F(PanelAppTest, StartingItAgainBringsTheRunningWindowToTheFrontAndRetries) {
  Testing::ChildProcess& first = StartApp();
  xcb_window_t window = WaitForWindow(first);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitUntilShows(window, kErrorPageColour, "panel-app-error-before-second-start"));
  PanelTestServer server(MakePanelPage("<h1>Panel</h1>"));
  ASSERT_TRUE(server.IsListening());
  _desktop->Focus(_otherWindow = _desktop->MakeFocusableWindow());

  Testing::ChildProcess& second = StartApp();
  EXPECT_EQ(second.WaitForExitCode(20000), 0);
  EXPECT_TRUE(WaitUntilShows(window, kPanelPageColour, "panel-app-after-second-start"));
  EXPECT_EQ(_desktop->FindWindows(second.Pid()).size(), 0u);
  EXPECT_TRUE(first.IsRunning());
}

TEST_F(PanelAppTest, ThePluginStartsTheApplicationWhichShowsTheLivePanelUntilThePluginShutsDown) {
  // The plug-in's control server with a scripted hub, on an editor without panels of its own.
  SetBundlePathForTesting(TAMSEL_BUNDLE_DIR);
  Testing::SetPublishedEditorVersion(Testing::kEditorVersionWithoutInProcessPanels);
  Testing::ScriptedWebServerDelegate delegate;
  std::unique_ptr<WebServer> server = CreateWebServerUp(&delegate);
  ASSERT_EQ(server->GetPortQz(), kWebServerPort);
  delegate.SetServer(server.get());

  OpenBundledPanelApp();
  // The page has loaded and watches the plug-in.
  ASSERT_TRUE(WaitUntil([&] { return delegate.CallCount("WebServer_BgHandlePanelStartedWatchingCombined") > 0; }));
  std::vector<xcb_window_t> windows = _desktop->FindWindows();
  ASSERT_EQ(windows.size(), 1u);
  ScreenPicture picture;
  EXPECT_TRUE(WaitUntil([&] { return (picture = Capture(windows.front())).ShareOf(Rgb{0, 0, 0}, 0) < 0.1; }));
  picture.SavePng(std::string(TAMSEL_TEST_OUTPUT_DIR) + "/panel-app-live-panel.png");

  // Shutting down, the plug-in sends the page its last document, which ends the application.
  delegate.SetServer(nullptr);
  server.reset();
  EXPECT_TRUE(WaitUntil([&] { return _desktop->FindWindows().empty(); }));
  SetBundlePathForTesting(nullptr);
}

}  // namespace
}  // namespace Tamsel
