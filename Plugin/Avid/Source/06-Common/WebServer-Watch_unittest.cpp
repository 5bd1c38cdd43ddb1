// "/watch-combined" over real sockets: documents per change, the end of a watch when its client goes
// away, and the last document at shut-down.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "01-Base1/MiscFuncs2-Linux.h"
#include "06-Common/WebServer.h"
#include "06-Common/WebServerTestSupport.h"
#include "Support/DesktopServices.h"

namespace Tamsel {
namespace {

constexpr std::string_view kStarted = "WebServer_BgHandlePanelStartedWatchingCombined";
constexpr std::string_view kStopped = "WebServer_BgHandlePanelStoppedWatchingCombined";
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Testing::WatchConnection;

constexpr std::string_view kWatchHeadBytes =
    "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=120\r\nContent-Type: application/json\r\n\r\n";

// How late this process's threads wake while a test runs: a machine so busy that a sleeper wakes
// far too late cannot be held to a deadline of a few hundred milliseconds.
class WakeLatenessWatch {
 public:
  WakeLatenessWatch() : _thread([this] { Run(); }) {}
  ~WakeLatenessWatch() {
    _isDone = true;
    _thread.join();
  }
  std::chrono::milliseconds MaxLateness() const { return std::chrono::milliseconds(_maxLatenessMs.load()); }

 private:
  void Run() {
    while (!_isDone) {
      Clock::time_point asked = Clock::now() + 20ms;
      std::this_thread::sleep_until(asked);
      auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
      if (late > _maxLatenessMs) _maxLatenessMs = late;
    }
  }

  std::atomic<bool> _isDone = false;
  std::atomic<int64_t> _maxLatenessMs = 0;
  std::thread _thread;
};

class WebServerWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBundlePathForTesting(TAMSEL_BUNDLE_DIR);
    StartServer();
  }
  void TearDown() override {
    _server.reset();
    SetBundlePathForTesting(nullptr);
    Testing::SetPublishedEditorVersion(Testing::kEditorVersionWithInProcessPanels);
  }

  void StartServer() {
    _server = CreateWebServerUp(&_delegate, 0);
    _delegate.SetServer(_server.get());
    _port = _server->GetPortQz();
    ASSERT_GT(_port, 0);
  }

  std::unique_ptr<WatchConnection> OpenWatch() {
    int started = _delegate.CallCount(kStarted);
    auto watch = std::make_unique<WatchConnection>(_port);
    EXPECT_EQ(watch->ReadHead(5s), kWatchHeadBytes);
    EXPECT_TRUE(Testing::WaitUntil([&] { return _delegate.CallCount(kStarted) == started + 1; }, 5000));
    return watch;
  }

  Testing::ScriptedWebServerDelegate _delegate;
  std::unique_ptr<WebServer> _server;
  int _port = 0;
};

TEST_F(WebServerWatchTest, AClientThatGoesAwayIsNoticedWithoutAnyChange) {
  enum class Leaving { StaysOpen, Fin, Reset };
  struct Case {
    const char* name;
    Leaving leaving;
  };
  for (const Case& testCase : {Case{"stays open", Leaving::StaysOpen}, Case{"closes (FIN)", Leaving::Fin},
                               Case{"resets", Leaving::Reset}}) {
    SCOPED_TRACE(testCase.name);
    std::unique_ptr<WatchConnection> watch = OpenWatch();
    int stoppedBefore = _delegate.CallCount(kStopped);
    WakeLatenessWatch lateness;
    Clock::time_point left = Clock::now();
    if (testCase.leaving == Leaving::Fin) watch->Close();
    if (testCase.leaving == Leaving::Reset) watch->Abort();

    if (testCase.leaving == Leaving::StaysOpen) {
      // Two probes find it still there.
      std::this_thread::sleep_for(2500ms);
      EXPECT_EQ(_delegate.CallCount(kStopped), stoppedBefore);
      continue;
    }
    ASSERT_TRUE(Testing::WaitUntil([&] { return _delegate.CallCount(kStopped) == stoppedBefore + 1; }, 10000));
    auto noticedAfter = Clock::now() - left;
    if (lateness.MaxLateness() > 250ms) {
      std::cout << "Skipping the 1.5 s judgement: threads woke up to " << lateness.MaxLateness().count()
                << " ms late\n";
    } else {
      EXPECT_LT(noticedAfter, 1500ms);
    }
  }
  // Every watch that started has stopped, the one that stayed open once it went too.
  EXPECT_TRUE(Testing::WaitUntil([&] { return _delegate.CallCount(kStopped) == 3; }, 10000));
  EXPECT_EQ(_delegate.CallCount(kStarted), 3);
}

TEST_F(WebServerWatchTest, ChangesWhileADocumentIsBuiltComeAgainInTheNextOneAndNothingElse) {
  std::unique_ptr<WatchConnection> watch = OpenWatch();

  // The first change starts a document; while it is being filled nine more come.
  std::promise<void> fillEntered;
  std::promise<void> releaseFill;
  std::shared_future<void> released = releaseFill.get_future().share();
  std::atomic<bool> isFirstFill = true;
  _delegate.SetCallHook([&](std::string_view operation) {
    if (operation != "WebServer_BgFillCombined" || !isFirstFill.exchange(false)) return;
    fillEntered.set_value();
    released.wait();
  });
  _delegate.SetStreamingStatus(StreamingStatus::StartingUp);
  fillEntered.get_future().wait();
  Config config = _delegate.GetConfig();
  for (int volume = 1; volume <= 9; ++volume) {
    config.volume = volume;
    _delegate.SetConfig(config);
    _server->HandleCombinedChanged();
  }
  _delegate.SetStreamingStatus(StreamingStatus::Streaming);
  releaseFill.set_value();

  // Exactly two documents, both showing the final state: each a single line of one JSON object.
  for (int document = 0; document < 2; ++document) {
    std::optional<std::string> line = watch->ReadLine(5s);
    ASSERT_TRUE(line) << "document " << document;
    EXPECT_EQ(line->find_first_of("\r\n"), std::string::npos);
    nlohmann::json value = nlohmann::json::parse(*line);
    EXPECT_EQ(value["streamingStatusInt"], 2);
    EXPECT_EQ(value["volume"], 9);
    EXPECT_FALSE(value.contains("quit"));
  }
  EXPECT_FALSE(watch->ReadLine(1500ms)) << "a document without a change";
  EXPECT_EQ(watch->Unread(), "");
}

TEST_F(WebServerWatchTest, AChangeWhileTheWatchStartsComesInADocument) {
  // The page reads "/get-combined" once the header has arrived; a change after the header was
  // written, here while the hub takes the start report, must still reach the watch.
  _delegate.SetCallHook([&](std::string_view operation) {
    if (operation == kStarted) {
      _delegate.SetStreamingStatus(StreamingStatus::Streaming);
    }
  });
  std::unique_ptr<WatchConnection> watch = OpenWatch();
  std::optional<std::string> line = watch->ReadLine(5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(nlohmann::json::parse(*line)["streamingStatusInt"], 2);
}

TEST_F(WebServerWatchTest, AlertsGoToTheFirstDocumentOnly) {
  std::unique_ptr<WatchConnection> first = OpenWatch();
  std::unique_ptr<WatchConnection> second = OpenWatch();
  _delegate.QueueAlert("Streaming Error", "An error occurred during streaming.");
  _server->HandleCombinedChanged();

  nlohmann::json a = nlohmann::json::parse(first->ReadLine(5s).value_or("null"));
  nlohmann::json b = nlohmann::json::parse(second->ReadLine(5s).value_or("null"));
  ASSERT_TRUE(a.is_object() && b.is_object());
  EXPECT_EQ(a.contains("alerts") + b.contains("alerts"), 1);
}

TEST_F(WebServerWatchTest, ShutDownSendsEveryWatchItsQuitDocumentUnlessTheEditorShowsPanels) {
  struct Case {
    const char* editorVersion;
    bool expectsQuit;
  };
  for (const Case& testCase : {Case{Testing::kEditorVersionWithoutInProcessPanels, true},
                               Case{Testing::kEditorVersionWithInProcessPanels, false}}) {
    SCOPED_TRACE(testCase.editorVersion);
    Testing::SetPublishedEditorVersion(testCase.editorVersion);
    _server.reset();
    StartServer();
    std::unique_ptr<WatchConnection> watches[] = {OpenWatch(), OpenWatch()};

    std::thread destroying([&] { _server.reset(); });
    for (auto& watch : watches) {
      std::optional<std::string> line = watch->ReadLine(testCase.expectsQuit ? 5s : 500ms);
      if (testCase.expectsQuit) {
        ASSERT_TRUE(line);
        EXPECT_EQ(nlohmann::json::parse(*line).value("quit", false), true);
      } else {
        EXPECT_FALSE(line);
      }
      // The server ends the watch once it stops, and nothing follows the quit document.
      EXPECT_TRUE(watch->WaitForServerClose(10s));
      EXPECT_EQ(watch->Unread(), "");
    }
    destroying.join();
    EXPECT_EQ(_delegate.CallCount(kStarted), _delegate.CallCount(kStopped));
  }
}

}  // namespace
}  // namespace Tamsel
