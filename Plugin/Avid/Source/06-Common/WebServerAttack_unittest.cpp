// The control server under attack from other pages and other local clients: rebinding names,
// forged and missing headers, bodies that are too big or broken, paths that climb out of the
// panel folder, and clients that hold connections without finishing their requests. Each is refused
// and changes nothing, and the panel keeps its answers.
#include "06-Common/WebServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "01-Base1/MiscFuncs2-Linux.h"
#include "06-Common/WebServerTestSupport.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using Testing::HttpResponse;
using Testing::RawConnection;
using Testing::SendPanelRequest;
using Testing::SendRawRequest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the panel may wait for an answer while other clients hold every worker thread with
// requests they never finish: two rounds of the server's request time-out, and a second to spare.
constexpr auto kPanelAnswerBound = 7s;
// How long one byte of a slow client's body takes: its bodies would take a minute or so.
constexpr auto kTrickleInterval = 500ms;

// Text that must never leave the server: it lies beside the panel folder, in the bundle and above.
constexpr std::string_view kSecret = "secret-outside-the-panel-folder";

class WebServerAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _bundle = fs::temp_directory_path() / ("tamsel-attack-" + std::to_string(::getpid()));
    const fs::path webRoot = _bundle / "Contents/Resources/WebRoot";
    fs::create_directories(webRoot / "panel");
    std::ofstream(webRoot / "panel/index.html") << "<html>panel</html>";
    std::ofstream(webRoot / "secret.txt") << kSecret;
    std::ofstream(_bundle / "Contents/Resources/secret.txt") << kSecret;
    std::ofstream(_bundle / "secret.txt") << kSecret;
    SetBundlePathForTesting(_bundle.c_str());
    _server = CreateWebServerUp(&_delegate, 0);
    _delegate.SetServer(_server.get());
    _port = _server->GetPortQz();
    ASSERT_GT(_port, 0);
    _host = "127.0.0.1:" + std::to_string(_port);
  }

  void TearDown() override {
    _server.reset();
    SetBundlePathForTesting(nullptr);
    fs::remove_all(_bundle);
  }

  // A request with the panel's Host and header, and a raw body.
  std::string PanelHead(std::string_view method, std::string_view target, std::string_view extraHeaders = {}) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + _host +
           "\r\nX-Tamsel-Panel: 1\r\n" + std::string(extraHeaders) + "\r\n";
  }

  // Nothing the attack sent may have reached the hub's state.
  void ExpectHubUntouched() {
    EXPECT_EQ(_delegate.CallCount("WebServer_BgSetConfig"), 0);
    EXPECT_TRUE(_delegate.UserStreamingRequests().empty());
    EXPECT_TRUE(_delegate.OpenUrlRequests().empty());
    EXPECT_EQ(_delegate.CallCount("WebServer_BgHandlePanelStartedWatchingCombined"), 0);
    EXPECT_TRUE(_delegate.GetConfig() == MakeDefaultConfig());
  }

  fs::path _bundle;
  Testing::ScriptedWebServerDelegate _delegate;
  std::unique_ptr<WebServer> _server;
  int _port = 0;
  std::string _host;
};

TEST_F(WebServerAttackTest, RebindingNamesAndOtherHostsAreRefusedOnEveryRoute) {
  const std::string port = std::to_string(_port);
  // What a browser sends when a name of another site resolves to this machine, and address forms
  // that reach it but are not the server's own name for itself.
  const std::vector<std::string> hosts = {
      "attacker.example:" + port,       "attacker.example",
      "localhost.:" + port,             "127.0.0.1." + port,
      "127.0.0.1:" + port + ".attacker.example",
      "127.0.0.1:" + port + "@attacker.example",
      "attacker.example#@127.0.0.1:" + port,
      "127.1:" + port,                  "2130706433:" + port,
      "0x7f000001:" + port,             "[::1]:" + port,
      "[::ffff:127.0.0.1]:" + port,     "0.0.0.0:" + port,
      "127.0.0.1:0" + port,             "localhost:" + port + ":" + port,
      "",
  };
  for (const std::string& host : hosts) {
    for (const auto& [method, target] : {std::pair{"GET", "/get-combined"}, {"GET", "/watch-combined"},
                                         {"GET", "/panel/index.html"}, {"POST", "/start-streaming"},
                                         {"POST", "/set-config"}, {"POST", "/open-url/support"}}) {
      SCOPED_TRACE(std::string(method) + " " + target + " Host: " + host);
      HttpResponse response = SendPanelRequest(_port, method, target, R"({"streamKey":"theirs"})", {{"Host", host}});
      EXPECT_EQ(response.status, 403);
    }
  }
  // A request line that names another site (absolute form) gets no answer at all.
  EXPECT_THAT(SendRawRequest(_port, "GET http://attacker.example:" + port +
                                        "/get-combined HTTP/1.1\r\nHost: attacker.example:" + port +
                                        "\r\nX-Tamsel-Panel: 1\r\n\r\n")
                  .status,
              AnyOf(0, 400, 403));
  EXPECT_EQ(_delegate.CallCount("WebServer_BgFillCombined"), 0);
  ExpectHubUntouched();
}

TEST_F(WebServerAttackTest, ApiRequestsNeedThePanelHeaderExactly) {
  struct Case {
    std::string headers;  // extra header lines
    int status;
  };
  const Case cases[] = {
      {"", 403},
      {"X-Tamsel-Panel: 0\r\n", 403},
      {"X-Tamsel-Panel: true\r\n", 403},
      {"X-Tamsel-Panel: 01\r\n", 403},
      {"X-Tamsel-Panel: 1, 1\r\n", 403},
      {"X-Tamsel-Panel:\r\n", 403},
      {"X-Tamsel-Panel-Not: 1\r\n", 403},
      // What other sites' pages can add to a request without the server's consent.
      {"Origin: http://attacker.example\r\nContent-Type: text/plain\r\n", 403},
      {"Origin: null\r\nContent-Type: multipart/form-data; boundary=x\r\n", 403},
      // Header names are case-insensitive: the panel's own request in another spelling.
      {"x-tamsel-panel: 1\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    const std::string request = "POST /stop-streaming HTTP/1.1\r\nHost: " + _host + "\r\n" + c.headers +
                                "Content-Length: 4\r\n\r\ngo=1";
    EXPECT_EQ(SendRawRequest(_port, request).status, c.status);
  }
  EXPECT_EQ(_delegate.UserStreamingRequests(), std::vector<bool>{false});  // the last case only
}

TEST_F(WebServerAttackTest, PreflightsGetNoConsentToSendThePanelHeader) {
  // A page of another site must ask first before it may send a custom header; the server never
  // says yes, so the browser never sends the real request.
  const std::string preflight = "OPTIONS /set-config HTTP/1.1\r\nHost: " + _host +
                                "\r\nOrigin: http://attacker.example\r\nAccess-Control-Request-Method: POST\r\n"
                                "Access-Control-Request-Headers: x-tamsel-panel, content-type\r\n\r\n";
  HttpResponse response = SendRawRequest(_port, preflight);
  EXPECT_NE(response.status, 200);
  EXPECT_THAT(response.head, Not(HasSubstr("Access-Control-Allow")));
  ExpectHubUntouched();
}

TEST_F(WebServerAttackTest, BrokenAndOversizedSettingsBodiesChangeNothing) {
  const std::string deepNesting = std::string(8000, '[') + std::string(8000, ']');
  std::string cutAtTheLimit = R"({"volume": 1,)";
  cutAtTheLimit.resize(20000, ' ');
  cutAtTheLimit += "}";
  struct Case {
    const char* name;
    std::string request;
  };
  auto chunked = [](std::string_view body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return std::string(size) + std::string(body) + "\r\n0\r\n\r\n";
  };
  const Case cases[] = {
      {"not JSON", PanelHead("POST", "/set-config", "Content-Length: 9\r\n") + "volume=42"},
      {"a comment", PanelHead("POST", "/set-config", "Content-Length: 24\r\n") + R"({"volume": 42 /* x */ })"},
      {"an array", PanelHead("POST", "/set-config", "Content-Length: 15\r\n") + R"([{"volume":42}])"},
      {"a wrong type", PanelHead("POST", "/set-config", "Content-Length: 15\r\n") + R"({"volume":"42"})"},
      {"a NUL inside", PanelHead("POST", "/set-config", "Content-Length: 15\r\n") + std::string("{\"volume\":4\0002}", 15)},
      {"invalid UTF-8", PanelHead("POST", "/set-config", "Content-Length: 17\r\n") + "{\"streamKey\":\"\xff\"}"},
      {"cut short", PanelHead("POST", "/set-config", "Content-Length: 100\r\n") + R"({"volume":42)"},
      {"deep nesting", PanelHead("POST", "/set-config", "Content-Length: 16000\r\n") + deepNesting},
      {"a length over the limit", PanelHead("POST", "/set-config", "Content-Length: 16385\r\n") + R"({"volume":42})"},
      {"a huge length", PanelHead("POST", "/set-config", "Content-Length: 99999999999999999999\r\n") + "{}"},
      {"a negative length", PanelHead("POST", "/set-config", "Content-Length: -5\r\n") + R"({"volume":42})"},
      {"a chunked body over the limit",
       PanelHead("POST", "/set-config", "Transfer-Encoding: chunked\r\n") + chunked(cutAtTheLimit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = SendRawRequest(_port, c.request);
    EXPECT_THAT(response.status, AnyOf(400, 411, 413)) << response.raw;
  }
  ExpectHubUntouched();
  // The server still takes a good body afterwards.
  EXPECT_EQ(SendPanelRequest(_port, "POST", "/set-config", R"({"volume":42})").status, 200);
  EXPECT_EQ(_delegate.GetConfig().volume, 42);
}

TEST_F(WebServerAttackTest, PathsThatClimbOutOfThePanelFolderServeNothing) {
  const char* targets[] = {
      "/panel/../secret.txt",
      "/panel/../../secret.txt",
      "/panel/../../../../secret.txt",
      "/panel/%2e%2e/secret.txt",
      "/panel/%2E%2E/%2e%2e/secret.txt",
      "/panel/..%2fsecret.txt",
      "/panel/..%2f..%2f..%2fsecret.txt",
      "/panel/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/panel/%252e%252e/secret.txt",
      "/panel/%252e%252e%252fsecret.txt",
      "/panel/..\\secret.txt",
      "/panel/..%5csecret.txt",
      "/panel/..%5c..%5csecret.txt",
      "/panel/%c0%ae%c0%ae/secret.txt",
      "/panel/%c0%af../secret.txt",
      "/panel/....//secret.txt",
      "/panel/.../secret.txt",
      "/panel/./../secret.txt",
      "/panel//../secret.txt",
      "/panel/%00/../secret.txt",
      "/panel/index.html%00/../../secret.txt",
      "/panel/..;/secret.txt",
      "/panel/../Contents/Resources/secret.txt",
      "//secret.txt",
      "/secret.txt",
      "/panel/%2fsecret.txt",
      "/panel/..%252f..%252fsecret.txt",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    HttpResponse response = SendRawRequest(_port, PanelHead("GET", target));
    EXPECT_THAT(response.raw, Not(HasSubstr(kSecret)));
    // A NUL cuts the path short: what is served then is the panel folder's own page.
    if (response.status == 200) {
      EXPECT_EQ(response.body, "<html>panel</html>");
    }
  }
  // The panel itself is served.
  HttpResponse panel = SendRawRequest(_port, PanelHead("GET", "/panel/index.html"));
  EXPECT_EQ(panel.status, 200);
  EXPECT_THAT(panel.body, HasSubstr("panel"));
}

TEST_F(WebServerAttackTest, ClientsThatHoldEveryWorkerDoNotShutThePanelOut) {
  struct Slow {
    const char* name;
    std::string sent;  // what the client sends, then it waits
  };
  const Slow kinds[] = {
      {"an unfinished request line", "GET /get-com"},
      {"an unfinished header", "GET /get-combined HTTP/1.1\r\nHost: " + _host + "\r\nX-Tamsel-Pa"},
      {"a body that never comes",
       PanelHead("POST", "/set-config", "Content-Length: 16000\r\n") + R"({"volume":)"},
  };
  for (const Slow& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // More than the fifteen workers, so that some wait in the server's queue ahead of the panel.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 20; ++i) {
      held.push_back(std::make_unique<RawConnection>(_port));
      held.back()->Send(kind.sent);
    }
    std::this_thread::sleep_for(200ms);  // every one of them reaches a worker or the queue first
    Clock::time_point start = Clock::now();
    HttpResponse response = SendPanelRequest(_port, "GET", "/get-combined");
    auto waited = Clock::now() - start;
    EXPECT_EQ(response.status, 200);
    EXPECT_LT(waited, kPanelAnswerBound) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                                         << " ms";
  }
  ExpectHubUntouched();
}

// A request counts from its first byte: whatever part of it has not arrived by the server's request
// time-out, head or body, is not waited for. The server's own limit then ends the reading (its log
// line names the connection), a body still incomplete is refused, and the connection closed, so a
// client that sends its body slowly, or stops, holds a worker for that long at most, also when the
// route does not read the body at all. Judged by what the slow clients still had to send when the
// server closed, never by a clock: each of them would take far longer than the time-out.
TEST_F(WebServerAttackTest, SlowAndStalledBodiesAreCutOffByTheRequestTimeOut) {
  struct Step {
    std::chrono::milliseconds delay;  // after the previous step
    std::string bytes;
  };
  struct Slow {
    const char* name;
    std::vector<Step> steps;
    std::size_t trickleLength;  // bytes then sent one every kTrickleInterval, while the server takes them
    int status;
  };
  const std::string volumeOpen = R"({"volume":42)";
  const Slow kinds[] = {
      {"a declared body sent one byte at a time",
       {{0ms, PanelHead("POST", "/set-config", "Content-Length: 100\r\n") + volumeOpen}}, 100 - volumeOpen.size(), 400},
      {"a chunk sent one byte at a time",
       {{0ms, PanelHead("POST", "/set-config", "Transfer-Encoding: chunked\r\n") + "64\r\n"}}, 100, 400},
      {"a body that stops at 10 of 100 bytes",
       {{0ms, PanelHead("POST", "/set-config", "Content-Length: 100\r\n") + R"({"volume":)"}}, 0, 400},
      {"a whole object that stops short of its declared length",
       {{0ms, PanelHead("POST", "/set-config", "Content-Length: 100\r\n") + R"({"volume":42})"}}, 0, 400},
      {"a chunked body that stops",
       {{0ms, PanelHead("POST", "/set-config", "Transfer-Encoding: chunked\r\n") + "d\r\n" + R"({"volume":42})"}},
       0, 400},
      {"a head that takes 2 s, then a body that stops",
       {{0ms, "POST /set-config HTTP/1.1\r\n"},
        {1000ms, "Host: " + _host + "\r\nX-Tamsel-Panel: 1\r\n"},
        {1000ms, "Content-Length: 100\r\n\r\n{\"volume\":"}},
       0, 400},
      {"a body sent one byte at a time to a route that ignores it",
       {{0ms, PanelHead("POST", "/start-streaming", "Content-Length: 100\r\n")}}, 100, 200},
      {"a refused request whose body is not read",
       {{0ms, "POST /set-config HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 100\r\n\r\n"}}, 100, 403},
  };
  Testing::LogCapture log;
  // All at once: each holds a worker of its own.
  struct Outcome {
    std::optional<HttpResponse> responseQ;
    std::size_t trickled = 0;  // when the server closed
    int clientPort = 0;
  };
  std::vector<std::future<Outcome>> outcomes;
  for (const Slow& kind : kinds) {
    outcomes.push_back(std::async(std::launch::async, [this, &kind] {
      RawConnection connection(_port);
      std::atomic<bool> isDone = false;
      std::atomic<std::size_t> trickled = 0;
      std::thread client([&] {
        for (const Step& step : kind.steps) {
          std::this_thread::sleep_for(step.delay);
          if (!connection.Send(step.bytes)) return;
        }
        for (; trickled < kind.trickleLength; ++trickled) {
          for (auto slept = 0ms; slept < kTrickleInterval && !isDone; slept += 50ms) std::this_thread::sleep_for(50ms);
          if (isDone || !connection.Send(" ")) return;
        }
      });
      Outcome outcome;
      // Only so that a server that waits for everything ends the test at all.
      outcome.responseQ = connection.ReadUntilClosed(kTrickleInterval * 100 + 15s);
      outcome.trickled = trickled;
      outcome.clientPort = connection.LocalPort();
      isDone = true;
      client.join();
      return outcome;
    }));
  }
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    SCOPED_TRACE(kinds[i].name);
    Outcome outcome = outcomes[i].get();
    if (!outcome.responseQ) {
      ADD_FAILURE() << "the server still holds the connection";
      continue;
    }
    EXPECT_EQ(outcome.responseQ->status, kinds[i].status) << outcome.responseQ->raw;
    if (kinds[i].trickleLength > 0) {
      EXPECT_LT(outcome.trickled, kinds[i].trickleLength) << "the server waited for the whole body";
    }
    EXPECT_TRUE(log.Contains("the request from 127.0.0.1:" + std::to_string(outcome.clientPort) +
                             " was not whole within 3000 ms"))
        << testing::PrintToString(log.Messages());
  }
  EXPECT_EQ(_delegate.CallCount("WebServer_BgSetConfig"), 0);
  EXPECT_EQ(_delegate.UserStreamingRequests(), std::vector<bool>{true});
}

}  // namespace
}  // namespace Tamsel
