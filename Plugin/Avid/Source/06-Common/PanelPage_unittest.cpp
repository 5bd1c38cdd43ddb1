// The panel page in headless chromium, driven by playwright-core (PanelPageTest/), against the real
// control server with a scripted hub. The browser script asks for what only the hub can do; this
// side does it and checks what reached the hub.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "01-Base1/MiscFuncs2-Linux.h"
#include "06-Common/WebServer.h"
#include "06-Common/WebServerTestSupport.h"
#include "Support/DesktopServices.h"

namespace Tamsel {
namespace {

constexpr std::string_view kStarted = "WebServer_BgHandlePanelStartedWatchingCombined";
using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

struct CommandResult {
  int exitStatus = -1;
  std::string output;
};

CommandResult RunCommand(const std::vector<std::string>& argv, const fs::path& folder) {
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  gchar* standardOutput = nullptr;
  gchar* standardError = nullptr;
  gint waitStatus = 0;
  CommandResult result;
  if (g_spawn_sync(folder.c_str(), arguments.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                   &standardOutput, &standardError, &waitStatus, nullptr)) {
    result.exitStatus = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    result.output = std::string(standardOutput ? standardOutput : "") + (standardError ? standardError : "");
  }
  g_free(standardOutput);
  g_free(standardError);
  return result;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

bool IsUnreachableRegistry(const std::string& npmOutput) {
  for (const char* sign : {"ENOTFOUND", "ECONNREFUSED", "ECONNRESET", "ETIMEDOUT", "EAI_AGAIN", "ENETUNREACH"}) {
    if (npmOutput.find(sign) != std::string::npos) return true;
  }
  return false;
}

class PanelPageTest : public ::testing::Test {
 protected:
  // playwright-core, pinned by the lock file beside the browser script, installed into the build
  // tree once for each version of that lock file.
  static void SetUpTestSuite() {
    fs::path folder = TAMSEL_PANEL_TEST_NODE_DIR;
    fs::path lock = fs::path(TAMSEL_PANEL_TEST_SOURCE_DIR) / "package-lock.json";
    if (fs::exists(folder / "node_modules/playwright-core/package.json") &&
        ReadFile(folder / "package-lock.json") == ReadFile(lock)) {
      return;
    }
    if (!Testing::IsToolAvailable("npm")) {
      sSkipReason = "npm is not installed";
      return;
    }
    fs::create_directories(folder);
    for (const char* file : {"package.json", "package-lock.json"}) {
      fs::copy_file(fs::path(TAMSEL_PANEL_TEST_SOURCE_DIR) / file, folder / file,
                    fs::copy_options::overwrite_existing);
    }
    CommandResult install = RunCommand({"npm", "ci", "--no-audit", "--no-fund"}, folder);
    if (install.exitStatus != 0 && IsUnreachableRegistry(install.output)) {
      sSkipReason = "npm's registry is unreachable: " + install.output.substr(0, 300);
    } else if (install.exitStatus != 0) {
      sSetUpFailure = "npm ci failed: " + install.output;
    }
  }

  void SetUp() override {
    if (!sSetUpFailure.empty()) FAIL() << sSetUpFailure;
    if (!sSkipReason.empty()) GTEST_SKIP() << sSkipReason;
    if (!Testing::IsToolAvailable(kChromium) || !Testing::IsToolAvailable("node")) {
      GTEST_SKIP() << "chromium or node is not installed";
    }
    SetBundlePathForTesting(TAMSEL_BUNDLE_DIR);
    // An editor without panels of its own: shutting down sends the page "quit".
    Testing::SetPublishedEditorVersion(Testing::kEditorVersionWithoutInProcessPanels);
  }

  void TearDown() override {
    if (_streamingStarted.joinable()) _streamingStarted.join();
    _server.reset();
    SetBundlePathForTesting(nullptr);
    Testing::SetPublishedEditorVersion(Testing::kEditorVersionWithInProcessPanels);
  }

  // The hub's side of a start: the first is refused for a missing stream key, which only queues its
  // alert; later ones start up at once and stream a moment later, as a real stream would.
  void ScriptStreaming() {
    _delegate.SetUserStreamingScript([this](bool on) {
      if (!on) {
        _delegate.SetStreamingStatus(StreamingStatus::NotStreaming);
        return;
      }
      if (_startsRefused++ == 0) {
        _delegate.QueueAlert("Stream Key is Missing", "Please enter your stream key and try again.");
        return;
      }
      _delegate.SetStreamingStatus(StreamingStatus::StartingUp);
      if (_streamingStarted.joinable()) return;
      _streamingStarted = std::thread([this] {
        std::this_thread::sleep_for(400ms);
        _delegate.SetStreamingStatus(StreamingStatus::Streaming);
      });
    });
  }

  static inline std::string sSkipReason;
  static inline std::string sSetUpFailure;
  Testing::ScriptedWebServerDelegate _delegate;
  std::unique_ptr<WebServer> _server;
  std::thread _streamingStarted;
  std::atomic<int> _startsRefused = 0;
};

TEST_F(PanelPageTest, ShowsTheStateAndSendsTheUsersChanges) {
  Config config = MakeDefaultConfig();
  config.streamKey = "live_test_key";
  config.audioMonitorDeviceUid = "~";
  _delegate.SetConfig(config);
  _delegate.SetDevicesAndDisplays(
      {{"Haut-parleurs int\xC3\xA9gr\xC3\xA9s", "alsa_output.builtin", 1, 0}, {"<b>Desk</b> speakers", "usb-desk", 2, 0}},
      {Testing::MakeTestDisplay("Studio monitor", 1)});
  ScriptStreaming();
  _server = CreateWebServerUp(&_delegate, 0);
  _delegate.SetServer(_server.get());
  const int port = _server->GetPortQz();
  ASSERT_GT(port, 0);

  fs::create_directories(fs::path(TAMSEL_PANEL_SCREENSHOT).parent_path());
  Testing::SpawnedProcess browser(
      {"node", fs::path(TAMSEL_PANEL_TEST_SOURCE_DIR) / "panel-page-test.mjs"},
      {"PANEL_URL=http://127.0.0.1:" + std::to_string(port) + "/panel/",
       std::string("PLAYWRIGHT_DIR=") + TAMSEL_PANEL_TEST_NODE_DIR,
       std::string("CHROMIUM=") + kChromium, std::string("SCREENSHOT=") + TAMSEL_PANEL_SCREENSHOT});
  ASSERT_TRUE(browser.IsStarted());

  std::string result;
  std::vector<std::string> lines;
  while (result.empty()) {
    std::string line = browser.ReadLine(60000);
    ASSERT_FALSE(line.empty()) << "the browser script stopped answering after:\n" << testing::PrintToString(lines);
    lines.push_back(line);
    std::cout << line << "\n";
    if (line == "need: alert") {
      _delegate.QueueAlert("Streaming Error", "An error <i>occurred</i>.");
      _server->HandleCombinedChanged();
    } else if (line == "need: change") {
      _delegate.SetPluginStatus({false, true});
    } else if (line == "need: stored values") {
      // A settings file may hold a rate the page does not offer (a rate of the source is kept as 1)
      // and the text of an encoder that the plug-in reads as its one encoder.
      Config stored = _delegate.GetConfig();
      stored.fps = 1;
      stored.videoEncoder = UserVideoEncoderKind::X264Software;
      _delegate.SetConfig(stored);
      _server->HandleCombinedChanged();
    } else if (line == "need: quit") {
      _delegate.SetServer(nullptr);
      _server.reset();
    } else if (line == "need: restart") {
      _server = CreateWebServerUp(&_delegate, port);
      _delegate.SetServer(_server.get());
      ASSERT_EQ(_server->GetPortQz(), port);
    } else if (line.starts_with("result: ")) {
      result = line.substr(8);
    }
  }
  EXPECT_EQ(result, "passed");
  EXPECT_THAT(_delegate.UserStreamingRequests(), ElementsAre(true, true, false));
  EXPECT_THAT(_delegate.OpenUrlRequests(), ElementsAre(OpenUrlRequestKind::Support));
  EXPECT_EQ(_delegate.CallCount("WebServer_BgSetConfig"), 2);
  EXPECT_EQ(_delegate.GetConfig().videoBitrate, 4000);
  EXPECT_EQ(_delegate.GetConfig().streamingMode, UserStreamingMode::Gui);
  EXPECT_EQ(_delegate.GetConfig().streamKey, "live_test_key");
  EXPECT_GE(_delegate.CallCount(kStarted), 1);
  EXPECT_TRUE(fs::exists(TAMSEL_PANEL_SCREENSHOT));
}

}  // namespace
}  // namespace Tamsel
