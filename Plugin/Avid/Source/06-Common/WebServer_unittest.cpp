// The control server's routes, answers and refusals, over real sockets against a scripted hub.
#include "06-Common/WebServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "01-Base1/MainQueue.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "06-Common/WebServerTestSupport.h"
#include "Support/DesktopServices.h"
#include "Support/FixedPortLock.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

// These have to match the names that the scripted hub passes to RecordCall. A misspelt name would
// count 0 calls and let a check for "not called" pass.
constexpr std::string_view kStarted = "WebServer_BgHandlePanelStartedWatchingCombined";
constexpr std::string_view kStopped = "WebServer_BgHandlePanelStoppedWatchingCombined";
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Testing::HttpResponse;
using Testing::SendPanelRequest;
using Testing::SendRawRequest;
namespace fs = std::filesystem;

// Compared with the raw answer, so an added header, another order or a body makes a test fail.
constexpr std::string_view kBadRequestBytes =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kEmptySuccessBytes = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kForbiddenBytes =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";

// Runs a real server on a free port for each test, with a scripted hub behind it. Tests send
// requests through the two helpers and then read from the hub what reached it.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(TAMSEL_BUNDLE_DIR); }
  void TearDown() override {
    // The server stops before the bundle path it was started with is cleared; clearing the path
    // keeps it from leaking into later tests.
    _server.reset();
    SetBundlePathForTesting(nullptr);
  }

  // Also replaces a running server, which lets a test switch to a bundle of its own. The path is
  // set before the new server is made.
  void StartServer(const std::string& bundlePath) {
    _server.reset();
    SetBundlePathForTesting(bundlePath.c_str());
    // Port 0 lets the system choose a free port, so tests that run side by side don't collide; the
    // chosen one is read back below.
    _server = CreateWebServerUp(&_delegate, 0);
    _delegate.SetServer(_server.get());
    _port = _server->GetPortQz();
    // A port of 0 means that the server did not start. Failing here during SetUp makes the test
    // framework skip the test body.
    ASSERT_GT(_port, 0);
  }

  HttpResponse Request(std::string_view method, std::string_view target, std::string_view body = {},
                       const std::map<std::string, std::string>& headers = {}) {
    return SendPanelRequest(_port, method, target, body, headers);
  }
  // A request line as it stands, with a good Host and the panel header.
  HttpResponse RequestLine(std::string_view line) {
    return SendRawRequest(_port, std::string(line) + "\r\nHost: 127.0.0.1:" + std::to_string(_port) +
                                     "\r\nX-Tamsel-Panel: 1\r\n\r\n");
  }

  // Declared before `_server`, so it is destroyed after it: the server keeps a plain pointer to
  // its delegate and may call it until it has stopped.
  Testing::ScriptedWebServerDelegate _delegate;
  std::unique_ptr<WebServer> _server;
  int _port = 0;
};

TEST_F(WebServerTest, RoutesAndMethods) {
  struct Case {
    const char* requestLine;
    int status;
  };
  // A query string does not disturb the match, while a trailing slash or another letter case does.
  // A missing file below "/panel/" gives 404, since civetweb looks for it there; a path that
  // matches no route, or a known one with the wrong method, gives 400.
  const Case cases[] = {
      {"GET /get-combined HTTP/1.1", 200},
      {"GET /get-combined?x=1&y HTTP/1.1", 200},
      {"GET /get-pasteboard HTTP/1.1", 200},
      {"GET /panel/ HTTP/1.1", 200},
      {"GET /panel/index.html?v=2 HTTP/1.1", 200},
      {"GET /get-combined/ HTTP/1.1", 400},
      {"GET /Get-Combined HTTP/1.1", 400},
      {"HEAD /get-combined HTTP/1.1", 400},
      {"HEAD /panel/ HTTP/1.1", 400},
      {"OPTIONS /set-config HTTP/1.1", 400},
      {"get /get-combined HTTP/1.1", 400},
      {"PUT /set-config HTTP/1.1", 400},
      {"DELETE /panel/index.html HTTP/1.1", 400},
      {"POST /get-combined HTTP/1.1", 400},
      {"POST /panel/index.html HTTP/1.1", 400},
      {"GET /set-config HTTP/1.1", 400},
      {"GET /start-streaming HTTP/1.1", 400},
      {"GET /open-url/support HTTP/1.1", 400},
      {"GET /panel HTTP/1.1", 400},
      {"GET /quit HTTP/1.1", 400},
      {"GET / HTTP/1.1", 400},
      {"GET /panel/missing.html HTTP/1.1", 404},
      // Traversal: civetweb cleans the path before we see it; nothing outside the panel folder is
      // ever served as a file.
      {"GET /panel/../../../../etc/passwd HTTP/1.1", 400},
      {"GET /panel/%2e%2e/%2e%2e/%2e%2e/etc/passwd HTTP/1.1", 400},
      {"GET /panel/..%2f..%2f..%2fetc/passwd HTTP/1.1", 400},
      {"GET /panel/../../Contents/Resources/VideoUnavailable.bgra HTTP/1.1", 400},
  };
  for (const Case& testCase : cases) {
    // The line is sent exactly as written, so the dots and percent escapes of the traversal cases
    // reach the server without any client tidying them first.
    HttpResponse response = RequestLine(testCase.requestLine);
    EXPECT_EQ(response.status, testCase.status) << testCase.requestLine << "\n" << response.raw;
    // A password file contains "root:", so finding it in a body would mean that a path had escaped
    // the panel folder, whatever the status says.
    EXPECT_THAT(response.body, Not(HasSubstr("root:"))) << testCase.requestLine;
    // Our own 400 is exactly the raw answer (civetweb's own for a method it does not know).
    if (testCase.status == 400 && std::string_view(testCase.requestLine).substr(0, 3) != "get") {
      EXPECT_EQ(response.raw, kBadRequestBytes) << testCase.requestLine;
    }
  }
}

TEST_F(WebServerTest, SuccessHeadersAreExactAndCountUtf8Bytes) {
  Config config = _delegate.GetConfig();
  // Five characters in 8 bytes: 1 + 1 + 2 + 1 + 3. A Content-Length that counted characters would
  // be too small, and the client would cut the document short.
  config.streamKey = "cl\xC3\xA9-\xE2\x9C\x93";
  _delegate.SetConfig(config);
  // The display name is written as two literals because "c" is a hexadecimal digit: in one literal
  // the escape \x89 would swallow it.
  _delegate.SetDevicesAndDisplays({{"Haut-parleurs int\xC3\xA9gr\xC3\xA9s \xE2\x99\xAA", "sink-1", 1, 0}},
                                  {Testing::MakeTestDisplay("\xC3\x89" "cran", 7)});

  HttpResponse combined = Request("GET", "/get-combined");
  ASSERT_EQ(combined.status, 200);
  EXPECT_EQ(combined.head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(combined.body.size()) + "\r\n\r\n");
  EXPECT_THAT(combined.body, HasSubstr("int\xC3\xA9gr\xC3\xA9s \xE2\x99\xAA"));
  nlohmann::json document = nlohmann::json::parse(combined.body);
  EXPECT_EQ(document["displays"][0]["name"], "\xC3\x89" "cran");
  EXPECT_FALSE(document.contains("quit"));

  // The clipboard's content is not fixed here; the test just requires that the declared length
  // matches the bytes received.
  HttpResponse pasteboard = Request("GET", "/get-pasteboard");
  EXPECT_EQ(pasteboard.head, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " +
                                 std::to_string(pasteboard.body.size()) + "\r\n\r\n");

  HttpResponse settings = Request("POST", "/set-config", "{}");
  EXPECT_EQ(settings.head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(settings.body.size()) + "\r\n\r\n");
}

TEST_F(WebServerTest, ActionRoutesReachTheHubAndAlwaysAnswerEmpty) {
  EXPECT_EQ(Request("POST", "/start-streaming", "ignored").raw, kEmptySuccessBytes);
  EXPECT_EQ(Request("POST", "/stop-streaming").raw, kEmptySuccessBytes);
  EXPECT_EQ(Request("POST", "/open-url/dashboard").raw, kEmptySuccessBytes);
  EXPECT_EQ(Request("POST", "/open-url/support").raw, kEmptySuccessBytes);
  EXPECT_EQ(Request("POST", "/open-url/update-download").raw, kEmptySuccessBytes);
  // Read straight after the answers, so the hub must have been called before each answer went out.
  // Starting is recorded as true, stopping as false.
  EXPECT_THAT(_delegate.UserStreamingRequests(), ElementsAre(true, false));
  EXPECT_THAT(_delegate.OpenUrlRequests(), ElementsAre(OpenUrlRequestKind::Dashboard, OpenUrlRequestKind::Support,
                                                       OpenUrlRequestKind::UpdateDownload));
}

TEST_F(WebServerTest, SetConfigTakesAnObjectOfKnownTypesAndAnswersTheRepairedRecord) {
  const Config before = _delegate.GetConfig();
  struct Case {
    const char* name;
    // A std::string rather than a C string, because some bodies contain NUL bytes that have to be
    // sent along.
    std::string body;
    int status;
  };
  // One wrong type refuses the whole record: the case with a numeric mode also carries a valid
  // volume, and that must not be taken either.
  const Case refused[] = {
      {"empty body", "", 400},
      {"not JSON", "volume=50", 400},
      {"a comment", R"({"volume": 50 /* percent */})", 400},
      {"an array", "[50]", 400},
      {"a number", "50", 400},
      {"volume as a string", R"({"volume": "50"})", 400},
      {"stream key as a number", R"({"streamKey": 12})", 400},
      {"simulcast as a number", R"({"whipSimulcast": 1})", 400},
      {"mode as a number", R"({"streamingMode": 2, "volume": 50})", 400},
      {"a body cut short", R"({"volume": 50)", 400},
      // No JSON text holds a NUL byte outside escapes, wherever it stands.
      {"a NUL byte before the object", std::string(1, '\0') + R"({"volume": 50})", 400},
      {"a NUL byte inside the object", std::string(R"({"volume": 50,)") + '\0' + R"("streamKey": "k"})", 400},
      {"a NUL byte after the object", std::string(R"({"volume": 50})") + '\0' + R"({"streamKey": "k"})", 400},
  };
  for (const Case& testCase : refused) {
    HttpResponse response = Request("POST", "/set-config", testCase.body);
    EXPECT_EQ(response.raw, kBadRequestBytes) << testCase.name;
  }
  // The refusals happen before the hub is involved, so neither a call nor a changed setting may
  // show up.
  EXPECT_EQ(_delegate.CallCount("WebServer_BgSetConfig"), 0);
  EXPECT_TRUE(_delegate.GetConfig() == before);

  HttpResponse volumeOnly = Request("POST", "/set-config", R"({"volume": 50})");
  ASSERT_EQ(volumeOnly.status, 200);
  nlohmann::json answer = nlohmann::json::parse(volumeOnly.body);
  // A request that names a single setting is answered with the full record of 12 entries, and the
  // settings it left out keep their values.
  EXPECT_EQ(answer.size(), 12u);
  EXPECT_EQ(answer["volume"], 50);
  Config expected = before;
  expected.volume = 50;
  EXPECT_TRUE(_delegate.GetConfig() == expected);
  EXPECT_EQ(answer, MakeJsonObjectFromConfig(expected));

  // Numbers far outside the 32-bit range saturate, then the hub's repair clamps them; fractions are
  // cut, booleans count as 0 and 1; unknown keys are ignored.
  HttpResponse extreme = Request("POST", "/set-config",
                                 R"({"volume": 1e300, "videoBitrate": -1e300, "audioBitrate": 200.9,
                                     "streamingModeSwitchDelayMs": true, "streamingMode": "gui",
                                     "streamKey": "  key  ", "somethingElse": [1]})");
  ASSERT_EQ(extreme.status, 200) << extreme.raw;
  Config repaired = _delegate.GetConfig();
  EXPECT_EQ(nlohmann::json::parse(extreme.body), MakeJsonObjectFromConfig(repaired));
  // Builds the expectation as the request should read before the repair: 1e300 becomes the largest
  // int, -1e300 the smallest, 200.9 becomes 200 and true becomes 1. FixConfig then applies the
  // same repair as the scripted hub, so the permitted ranges are not repeated here.
  Config unrepaired = expected;
  unrepaired.volume = std::numeric_limits<int>::max();
  unrepaired.videoBitrate = std::numeric_limits<int>::min();
  unrepaired.audioBitrate = 200;
  unrepaired.streamingModeSwitchDelayMs = 1;
  unrepaired.streamingMode = UserStreamingMode::Gui;
  unrepaired.streamKey = "  key  ";
  FixConfig(&unrepaired);
  EXPECT_TRUE(repaired == unrepaired);
}

TEST_F(WebServerTest, SetConfigRefusesADeclaredLengthOverTheLimitBeforeReadingIt) {
  // The body never comes: an answer at all shows that the server did not wait for it.
  std::string head = "POST /set-config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(_port) +
                     "\r\nX-Tamsel-Panel: 1\r\nContent-Length: 16385\r\n\r\n";
  // 16385 is one byte over the limit of 16384. The refusal is complete with its head, because it
  // declares a length of 0, so the client need not wait for a close.
  EXPECT_EQ(SendRawRequest(_port, head).raw, kBadRequestBytes);

  // At the limit it is read and taken.
  std::string body = R"({"volume": 42})";
  // Pads the 14 bytes of JSON with spaces up to exactly 16384; JSON allows white space after the
  // object, so the padded text still parses.
  body.resize(16384, ' ');
  EXPECT_EQ(Request("POST", "/set-config", body).status, 200);
  EXPECT_EQ(_delegate.GetConfig().volume, 42);
  // Just the second request got as far as the hub.
  EXPECT_EQ(_delegate.CallCount("WebServer_BgSetConfig"), 1);
}

// The line with which the request time limit ends the reading of a connection from `clientPort`.
std::string TimeLimitLineFor(int clientPort) {
  // The client's port tells connections apart in the log. The text has to match the server's
  // message word for word, time included.
  return "the request from 127.0.0.1:" + std::to_string(clientPort) + " was not whole within 3000 ms";
}

// The server waits for a body that comes in pieces, up to its request time-out of 3 s counted from
// the request's first byte; a declared body still short then was cut, by the server's own limit,
// and is refused however well its beginning parses.
TEST_F(WebServerTest, SetConfigWaitsForABodyInPiecesUntilTheRequestTimeOut) {
  // Leaves out the length and the closing blank line, so that each connection below can declare
  // its own.
  const std::string head = "POST /set-config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(_port) +
                           "\r\nX-Tamsel-Panel: 1\r\n";
  // Has to exist before the connections do, or a line logged early would be missed.
  Testing::LogCapture log;
  Testing::RawConnection inPieces(_port);
  // The body {"volume":42} is 13 bytes and arrives as 4 + 7 + 2, so neither of the first two
  // pieces completes it.
  ASSERT_TRUE(inPieces.Send(head + "Content-Length: 13\r\n\r\n{\"vo"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(inPieces.Send("lume\":4"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(inPieces.Send("2}"));
  std::optional<HttpResponse> taken = inPieces.ReadUntilClosed(10s);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->status, 200) << taken->raw;
  EXPECT_EQ(_delegate.GetConfig().volume, 42);

  Testing::RawConnection cutShort(_port);
  // Twelve bytes of a declared 100, and valid JSON by themselves: a server that just parsed what
  // it had would set the volume to 7.
  ASSERT_TRUE(cutShort.Send(head + "Content-Length: 100\r\n\r\n{\"volume\":7}"));
  // civetweb's own time-outs alone would close it only after 6 s.
  std::optional<HttpResponse> refused = cutShort.ReadUntilClosed(20s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->raw, kBadRequestBytes);
  EXPECT_TRUE(log.Contains(TimeLimitLineFor(cutShort.LocalPort()))) << testing::PrintToString(log.Messages());
  // The first connection paused for about 400 ms in total, well inside the 3 s, so the limit must
  // not have ended it.
  EXPECT_FALSE(log.Contains(TimeLimitLineFor(inPieces.LocalPort())));
  EXPECT_EQ(_delegate.GetConfig().volume, 42);
  EXPECT_EQ(_delegate.CallCount("WebServer_BgSetConfig"), 1);
}

// Only the request's arrival counts against its time: once its body is in, the hub may take longer
// (a slow stop holds it), and the answer is the ordinary one, also on a route that ignores its body.
TEST_F(WebServerTest, AHubSlowerThanTheRequestTimeOutStillGetsItsRequestAnsweredInFull) {
  // Holds the server thread for 4 s, longer than the 3 s that a request may take to arrive. The
  // hub runs its hook without its lock, so the two requests below can sleep side by side.
  _delegate.SetCallHook([](std::string_view operation) {
    if (operation == "WebServer_BgSetConfig" || operation == "WebServer_BgSetUserStreaming") {
      std::this_thread::sleep_for(4s);
    }
  });
  Testing::LogCapture log;
  // Both requests run at once, which keeps the test near 4 s instead of 8 and shows that one slow
  // call does not hold up the other.
  auto setConfig = std::async(std::launch::async, [&] { return Request("POST", "/set-config", R"({"volume":42})"); });
  auto stop = std::async(std::launch::async, [&] { return Request("POST", "/stop-streaming", "go=1"); });
  HttpResponse setConfigAnswer = setConfig.get();
  ASSERT_EQ(setConfigAnswer.status, 200) << setConfigAnswer.raw;
  EXPECT_EQ(nlohmann::json::parse(setConfigAnswer.body)["volume"], 42);
  EXPECT_EQ(stop.get().raw, kEmptySuccessBytes);
  EXPECT_EQ(_delegate.GetConfig().volume, 42);
  EXPECT_EQ(_delegate.UserStreamingRequests(), std::vector<bool>{false});
  // Matches part of the message without a port, so it covers both connections.
  EXPECT_FALSE(log.Contains("was not whole")) << testing::PrintToString(log.Messages());
  _delegate.SetCallHook(nullptr);
}

TEST_F(WebServerTest, EveryQueuedAlertReachesExactlyOneDocumentInOrder) {
  _delegate.QueueAlert("Stream Key is Missing", "Please enter your stream key and try again.");
  _delegate.QueueAlert("Streaming Stopped", "Streaming stops when Tamsel panel is closed.");

  nlohmann::json first = nlohmann::json::parse(Request("GET", "/get-combined").body);
  ASSERT_TRUE(first.contains("alerts"));
  // The JSON library keeps object keys sorted, hence "message" before "title"; the alerts
  // themselves stay in the order in which they were queued.
  EXPECT_EQ(first["alerts"].dump(),
            R"([{"message":"Please enter your stream key and try again.","title":"Stream Key is Missing"},)"
            R"({"message":"Streaming stops when Tamsel panel is closed.","title":"Streaming Stopped"}])");
  nlohmann::json second = nlohmann::json::parse(Request("GET", "/get-combined").body);
  // The first document emptied the queue. With nothing to report the key is left out, rather than
  // sent as an empty list.
  EXPECT_FALSE(second.contains("alerts"));
}

TEST_F(WebServerTest, RefusesOtherHostsAndApiRequestsWithoutThePanelHeader) {
  const std::string port = std::to_string(_port);
  // A neighbouring port that surely differs from the real one; 65535 has no successor, so 1 stands
  // in for it.
  const std::string otherPort = std::to_string(_port == 65535 ? 1 : _port + 1);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string method;
    std::string target;
    int status;
  };
  // The Host is checked for panel files too, the panel header just for the API routes: a browser
  // opening the page cannot add a header of its own. An unknown path therefore gives 400 and not
  // 403, even without the header.
  const Case cases[] = {
      {"localhost", {{"Host", "localhost:" + port}}, "GET", "/get-combined", 200},
      {"a rebinding name", {{"Host", "attacker.example:" + port}}, "GET", "/get-combined", 403},
      {"a rebinding name, panel file", {{"Host", "attacker.example:" + port}}, "GET", "/panel/", 403},
      {"no port", {{"Host", "127.0.0.1"}}, "GET", "/get-combined", 403},
      {"another port", {{"Host", "127.0.0.1:" + otherPort}}, "GET", "/get-combined", 403},
      {"no Host", {{"Host", "-"}}, "GET", "/get-combined", 403},
      {"another address", {{"Host", "127.0.0.2:" + port}}, "GET", "/get-pasteboard", 403},
      {"no panel header", {{"X-Tamsel-Panel", "-"}}, "GET", "/get-combined", 403},
      {"panel header 0", {{"X-Tamsel-Panel", "0"}}, "GET", "/get-pasteboard", 403},
      {"no panel header, watch", {{"X-Tamsel-Panel", "-"}}, "GET", "/watch-combined", 403},
      {"no panel header, settings", {{"X-Tamsel-Panel", "-"}}, "POST", "/set-config", 403},
      {"no panel header, panel file", {{"X-Tamsel-Panel", "-"}}, "GET", "/panel/", 200},
      {"no panel header, unknown path", {{"X-Tamsel-Panel", "-"}}, "GET", "/nothing", 400},
  };
  for (const Case& testCase : cases) {
    // The body is harmless for the GET cases; the POST to "/set-config" gets valid JSON, so its
    // refusal can't be blamed on the body.
    HttpResponse response = Request(testCase.method, testCase.target, "{}", testCase.headers);
    EXPECT_EQ(response.status, testCase.status) << testCase.name;
    if (testCase.status == 403) {
      EXPECT_EQ(response.raw, kForbiddenBytes) << testCase.name;
    }
  }
  EXPECT_EQ(_delegate.CallCount("WebServer_BgFillCombined"), 1);  // the localhost case only
  EXPECT_EQ(_delegate.CallCount(kStarted), 0);
  EXPECT_EQ(_delegate.CallCount("WebServer_BgSetConfig"), 0);
}

TEST_F(WebServerTest, CrossOriginFormPostsChangeNothing) {
  // What a page of another site can send without the server's consent: a form POST with no custom
  // header, to the right address.
  const std::map<std::string, std::string> formHeaders = {
      {"Origin", "http://attacker.example"},
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"X-Tamsel-Panel", "-"},
  };
  // These are otherwise well-formed requests with the right Host, so the missing panel header
  // alone has to stop them. A page that tried to add it would make the browser ask with OPTIONS
  // first, which the routes test expects to be refused.
  EXPECT_EQ(Request("POST", "/start-streaming", "go=1", formHeaders).raw, kForbiddenBytes);
  EXPECT_EQ(Request("POST", "/set-config", R"({"streamKey":"theirs"})", formHeaders).raw, kForbiddenBytes);
  EXPECT_EQ(Request("POST", "/open-url/support", "", formHeaders).raw, kForbiddenBytes);
  // The status alone would not show whether an action ran before the refusal, so the hub's records
  // are checked as well.
  EXPECT_TRUE(_delegate.UserStreamingRequests().empty());
  EXPECT_TRUE(_delegate.OpenUrlRequests().empty());
  EXPECT_EQ(_delegate.GetConfig().streamKey, MakeDefaultConfig().streamKey);
}

TEST_F(WebServerTest, PanelFilesArePlainFilesOnly) {
  // A bundle whose panel folder holds what civetweb would run or list by default.
  fs::path bundle = fs::temp_directory_path() / ("tamsel-webroot-" + std::to_string(::getpid()));
  fs::path panel = bundle / "Contents/Resources/WebRoot/panel";
  fs::create_directories(panel / "folder");
  // The script creates this file when it runs, so its absence proves that the script was merely
  // read.
  fs::path marker = bundle / "cgi-ran";
  std::ofstream(panel / "run.cgi") << "#!/bin/sh\ntouch " << marker.string() << "\necho Content-Type: text/plain\necho\n";
  // Made executable, so that permissions cannot be the reason why it did not run.
  fs::permissions(panel / "run.cgi", fs::perms::owner_all);
  std::ofstream(panel / "page.shtml") << "<!--#include virtual=\"run.cgi\" -->";
  std::ofstream(panel / "folder" / "file.txt") << "x";
  // Replaces the server from SetUp with one that serves the bundle built above.
  StartServer(bundle.string());

  HttpResponse cgi = Request("GET", "/panel/run.cgi");
  EXPECT_FALSE(fs::exists(marker));
  // The script's own first line comes back as text, which shows that it was sent like any other
  // file.
  EXPECT_THAT(cgi.body, HasSubstr("#!/bin/sh"));
  EXPECT_THAT(Request("GET", "/panel/page.shtml").body, HasSubstr("<!--#include"));
  HttpResponse file = Request("GET", "/panel/folder/file.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_THAT(file.raw, HasSubstr("no-store"));  // never served from a cache once the plug-in is gone
  HttpResponse listing = Request("GET", "/panel/folder/");
  // The folder exists and holds a file, so this is a refusal to list it and not a missing path.
  EXPECT_EQ(listing.status, 403);
  EXPECT_THAT(listing.body, Not(HasSubstr("file.txt")));
  // Stops the server before its folder is deleted; the reset in TearDown then finds nothing left
  // to stop.
  _server.reset();
  fs::remove_all(bundle);
}

TEST_F(WebServerTest, AnExceptionFromTheHubCostsOnlyItsOwnRequest) {
  // Throws on a server thread in place of the fill, while the hub's lock is free, so later calls
  // to the hub are not blocked.
  _delegate.SetCallHook([](std::string_view operation) {
    if (operation == "WebServer_BgFillCombined") throw std::runtime_error("the hub failed");
  });
  Testing::LogCapture log;
  HttpResponse failed = Request("GET", "/get-combined");
  EXPECT_EQ(failed.raw, "");  // the connection closes without an answer
  EXPECT_TRUE(log.Contains("the request failed"));

  // A watch that fails while sending a document still reports its end.
  Testing::WatchConnection watch(_port);
  // The head arrives although filling a document throws: it is sent without waiting for one.
  ASSERT_FALSE(watch.ReadHead(5s).empty());
  // Wakes the watch, whose next document then runs into the throwing hook.
  _server->HandleCombinedChanged();
  EXPECT_TRUE(watch.WaitForServerClose(5s));
  // The client may notice the close before the server thread has told the hub, so the count is
  // polled for up to 5 s rather than read once.
  EXPECT_TRUE(Testing::WaitUntil(
      [&] { return _delegate.CallCount("WebServer_BgHandlePanelStoppedWatchingCombined") == 1; }, 5000));

  _delegate.SetCallHook(nullptr);
  // The same server, not restarted, answers normally again once the hook is gone.
  EXPECT_EQ(Request("GET", "/get-combined").status, 200);
}

TEST(WebServerPasteboardTest, AnswersTheClipboardTextUpToItsFirstNul) {
  if (!Testing::IsToolAvailable("Xvfb") || !Testing::IsToolAvailable("xclip")) {
    GTEST_SKIP() << "Xvfb or xclip is not installed";
  }
  Testing::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.IsRunning());
  ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
  // Made after DISPLAY points at the private X server and before the control server; the end of
  // the test takes them down in the opposite order.
  std::unique_ptr<MainQueue> mainQueue = CreateMainQueueUp();
  Testing::ScriptedWebServerDelegate delegate;
  std::unique_ptr<WebServer> server = CreateWebServerUp(&delegate, 0);

  fs::path input = fs::temp_directory_path() / ("tamsel-clip-" + std::to_string(::getpid()));
  // The explicit length of 17 carries the text past its NUL. The part before it takes 11 + 2 bytes
  // and the NUL one more, so three bytes follow that the answer must not contain.
  std::ofstream(input, std::ios::binary) << std::string("stream-key-\xC3\xA9\0rest", 17);
  // An X11 selection is handed over by its owner when somebody asks, so this process has to stay
  // alive until the answer has been read.
  Testing::SpawnedProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-target", "UTF8_STRING", "-in",
                                 input.string()},
                                {"DISPLAY=" + xvfb.Display()});
  HttpResponse response;
  // xclip needs a moment to take over the clipboard; until then the body is empty and the request
  // is repeated.
  EXPECT_TRUE(Testing::WaitUntil([&] {
    response = SendPanelRequest(server->GetPortQz(), "GET", "/get-pasteboard");
    return !response.body.empty();
  }));
  EXPECT_EQ(response.body, "stream-key-\xC3\xA9");
  // 13 bytes for 12 characters: the length has to count the accented letter twice and to stop at
  // the NUL.
  EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.body.size()));
  server.reset();
  mainQueue.reset();
  fs::remove(input);
  ::unsetenv("DISPLAY");
}

TEST(WebServerStartTest, ListensOnTheControlPortByDefault) {
  // Taken before the server and given back after it, since this test needs one particular port
  // instead of a free one.
  Testing::FixedPortLock lock(kWebServerPort);
  SetBundlePathForTesting(TAMSEL_BUNDLE_DIR);
  Testing::ScriptedWebServerDelegate delegate;
  std::unique_ptr<WebServer> server = CreateWebServerUp(&delegate);
  // Written as a number on purpose of the check: comparing with kWebServerPort would still pass if
  // the constant changed.
  ASSERT_EQ(server->GetPortQz(), 62015);
  EXPECT_EQ(SendRawRequest(62015, "GET /get-combined HTTP/1.1\r\nHost: 127.0.0.1:62015\r\nX-Tamsel-Panel: 1\r\n\r\n").status,
            200);
  // Uses the other accepted host name and leaves out the panel header, which files don't need.
  EXPECT_EQ(SendRawRequest(62015, "GET /panel/ HTTP/1.1\r\nHost: localhost:62015\r\n\r\n").status, 200);
  server.reset();
  SetBundlePathForTesting(nullptr);
}

TEST(WebServerStartTest, APortInUseLeavesNoServer) {
  Testing::ScriptedWebServerDelegate delegate;
  std::unique_ptr<WebServer> first = CreateWebServerUp(&delegate, 0);
  ASSERT_GT(first->GetPortQz(), 0);
  // Asks for the port that the first server is listening on. The failure shows up as port 0 and
  // not as an exception, so callers have to check it.
  std::unique_ptr<WebServer> second = CreateWebServerUp(&delegate, first->GetPortQz());
  EXPECT_EQ(second->GetPortQz(), 0);
  second->HandleCombinedChanged();  // harmless without a server
  second.reset();
  // Neither the failed start nor the end of the second object may disturb the server that owns the
  // port.
  EXPECT_EQ(SendPanelRequest(first->GetPortQz(), "GET", "/get-combined").status, 200);
}

}  // namespace
}  // namespace Tamsel
