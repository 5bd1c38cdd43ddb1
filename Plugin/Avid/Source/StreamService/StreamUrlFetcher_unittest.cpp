#include "StreamService/StreamUrlFetcher.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "01-Base1/MainQueue.h"
#include "Support/HttpsTestService.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;
using Testing::HttpsTestService;
using FailureKind = StreamUrlFetcher::FailureKind;
using Result = StreamUrlFetcher::Result;

constexpr std::string_view kUserName = "tamsel-test";
constexpr std::string_view kPassword = "Secr3tPassw0rd5";
// "Basic " and base64 of "tamsel-test:Secr3tPassw0rd5".
constexpr std::string_view kAuthorization = "Basic dGFtc2VsLXRlc3Q6U2VjcjN0UGFzc3cwcmQ1";
constexpr std::string_view kRequestPath = "/api/plugins/stream-key/";

// The test's thread plays the main queue: tasks wait until the test runs them.
class TestMainQueue {
 public:
  StreamUrlFetcher::MainQueuePoster MakePoster() {
    return [state = _state](std::function<void()> task) {
      std::lock_guard lock(state->mutex);
      state->tasks.push_back(std::move(task));
      state->condition.notify_one();
    };
  }

  // Runs the next task; false when none came within `timeout`.
  bool RunNext(std::chrono::milliseconds timeout) {
    std::function<void()> task;
    {
      std::unique_lock lock(_state->mutex);
      if (!_state->condition.wait_for(lock, timeout, [&] { return !_state->tasks.empty(); })) {
        return false;
      }
      task = std::move(_state->tasks.front());
      _state->tasks.pop_front();
    }
    task();
    return true;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<std::function<void()>> tasks;
  };
  std::shared_ptr<State> _state = std::make_shared<State>();
};

std::string ReplyPath(const std::string& key) { return std::string(kRequestPath) + key; }

HttpsTestService::Reply MakeReply(std::string body, int status = 200, int delayMs = 0) {
  HttpsTestService::Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.delayMs = delayMs;
  return reply;
}

std::string MakeSuccessBody(const std::string& streamUrl) {
  return R"({"success":true,"data":{"streamUrl":")" + streamUrl + R"("}})";
}

// A loopback port on which nothing listens.
int MakeClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

void WriteSecretFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), 0600);
}

class StreamUrlFetcherTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    _service = HttpsTestService::Start(&_whyNoService).release();
    if (_service != nullptr) {
      WriteSecretFile(PasswordFile(), std::string(kPassword) + "\n");
    }
  }

  static void TearDownTestSuite() {
    delete _service;
    _service = nullptr;
  }

  void SetUp() override {
    if (_service == nullptr) {
      GTEST_SKIP() << _whyNoService;
    }
  }

  static std::string PasswordFile() { return _service->Folder() + "/StreamKeyService.password"; }

  static StreamUrlFetcher::Options MakeOptions() {
    StreamUrlFetcher::Options options;
    options.host = "127.0.0.1:" + std::to_string(_service->Port());
    options.userName = kUserName;
    options.passwordFile = PasswordFile();
    options.caFile = _service->CaFile();
    return options;
  }

  // One lookup to its answer, which must come once, on the main queue.
  Result Lookup(const StreamUrlFetcher::Options& options, const std::string& key,
                const std::string& protocol = "whip", const std::string& region = "auto",
                bool tenBit = false, int latencyMs = 0) {
    auto fetcherUp = CreateStreamUrlFetcherUp(_mainQueue.MakePoster(), options);
    int callCount = 0;
    Result result;
    fetcherUp->Run(key, protocol, latencyMs, region, tenBit, [&](const Result& answer) {
      EXPECT_EQ(std::this_thread::get_id(), _testThreadId);
      ++callCount;
      result = answer;
    });
    EXPECT_TRUE(_mainQueue.RunNext(30s)) << "no answer";
    EXPECT_EQ(callCount, 1);
    EXPECT_FALSE(_mainQueue.RunNext(0ms)) << "a second answer";
    return result;
  }

  // The requests that reached the service for `key` (any query).
  static std::vector<HttpsTestService::Request> RequestsFor(const std::string& key) {
    std::vector<HttpsTestService::Request> requests;
    for (auto& request : _service->Requests()) {
      if (request.target.substr(0, request.target.find('?')) == ReplyPath(key)) {
        requests.push_back(std::move(request));
      }
    }
    return requests;
  }

  static inline HttpsTestService* _service = nullptr;
  static inline std::string _whyNoService;
  TestMainQueue _mainQueue;
  const std::thread::id _testThreadId = std::this_thread::get_id();
};

TEST(StreamUrlFetcherHelpersTest, IsTamselStreamKey) {
  const struct {
    const char* text;
    bool isKey;
  } cases[] = {
      {"abc123", true},   {"live_ab-12.x~", true}, {"a/b", true},  {"a\tb", true},
      {"", false},        {"a b", false},          {" ", false},   {"srt://host:9000", false},
      {"x://y", false},   {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTamselStreamKey(c.text), c.isKey) << (c.text ? c.text : "(null)");
  }
}

TEST(StreamUrlFetcherHelpersTest, ApplyUrlLatencyMsQzIfNeeded) {
  const struct {
    const char* url;
    int latencyMs;
    const char* expected;
  } cases[] = {
      {"srt://h:1?streamid=x", 120, "srt://h:1?streamid=x&latency=120000"},
      {"srt://h:1", 120, "srt://h:1?latency=120000"},
      {"SRT://h", 120, "SRT://h?latency=120000"},
      {"srt://h?LATENCY=5", 120, "srt://h?LATENCY=5"},
      {"srt://h?Latency=5&streamid=x", 120, "srt://h?Latency=5&streamid=x"},
      {"rtmp://h/app/key", 120, "rtmp://h/app/key"},
      {"https://h/whip", 120, "https://h/whip"},
      {"srt://h:1", 0, "srt://h:1"},
      {"srt://h:1?streamid=x", 0, "srt://h:1?streamid=x"},
      // Beyond what an int holds once multiplied.
      {"srt://h", 3000000, "srt://h?latency=3000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyUrlLatencyMsQzIfNeeded(c.url, c.latencyMs), c.expected)
        << c.url << " " << c.latencyMs;
  }
}

// The request as the service sees it: exact target, escaping, the allowed values and their
// fallbacks, GET and the Basic credentials.
TEST_F(StreamUrlFetcherTest, SendsTheExactRequest) {
  const struct {
    std::string key;
    std::string protocol;
    std::string region;
    bool tenBit;
    std::string expectedTarget;
  } cases[] = {
      {"abc123", "whip", "auto", false,
       "/api/plugins/stream-key/abc123?protocol=whip&region=auto&tenBit=false&encoder=Sendro"},
      {"a/b c-._~\xC3\xA9%", "rtmp", "lon", true,
       "/api/plugins/stream-key/a%2Fb%20c-._~%C3%A9%25"
       "?protocol=rtmp&region=lon&tenBit=true&tenBitCodec=H265&encoder=Sendro"},
      // The key cannot add to the query or cut it short.
      {"k?protocol=rtmp&region=lon#x", "srt", "syd", false,
       "/api/plugins/stream-key/k%3Fprotocol%3Drtmp%26region%3Dlon%23x"
       "?protocol=srt&region=syd&tenBit=false&encoder=Sendro"},
      {"caps", "WHIP", "LON", false,
       "/api/plugins/stream-key/caps?protocol=srt&region=auto&tenBit=false&encoder=Sendro"},
      {"unknown", "rtmps", "", false,
       "/api/plugins/stream-key/unknown?protocol=srt&region=auto&tenBit=false&encoder=Sendro"},
      {"empty-protocol", "", "eu", false,
       "/api/plugins/stream-key/empty-protocol?protocol=srt&region=auto&tenBit=false"
       "&encoder=Sendro"},
      {"every-region", "whip", "nyc", false,
       "/api/plugins/stream-key/every-region?protocol=whip&region=nyc&tenBit=false"
       "&encoder=Sendro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expectedTarget);
    Lookup(MakeOptions(), c.key, c.protocol, c.region, c.tenBit);
    std::vector<HttpsTestService::Request> matching;
    for (const auto& request : _service->Requests()) {
      if (request.target == c.expectedTarget) {
        matching.push_back(request);
      }
    }
    ASSERT_EQ(matching.size(), 1u);
    EXPECT_EQ(matching[0].method, "GET");
    EXPECT_EQ(matching[0].headers["authorization"], kAuthorization);
  }
}

TEST_F(StreamUrlFetcherTest, ReadsTheReply) {
  const struct {
    const char* name;
    int status;
    std::string body;
    bool tenBit;
    int latencyMs;
    bool ok;
    std::optional<std::string> streamUrlQ;
    std::optional<std::string> tenBitStreamUrlQ;
    FailureKind kind;
  } cases[] = {
      {"url", 200, R"({"success":true,"data":{"streamUrl":"https://localhost/whip/1"}})", false, 0,
       true, "https://localhost/whip/1", std::nullopt, FailureKind::Other},
      // A 10-bit URL that was not asked for is not handed on.
      {"url-and-unasked-ten-bit", 200,
       R"({"success":true,"data":{"streamUrl":"srt://a","tenBitStreamUrl":"srt://b"}})", false, 0,
       true, "srt://a", std::nullopt, FailureKind::Other},
      {"srt-url-with-latency", 200,
       R"({"success":true,"data":{"streamUrl":"srt://localhost:9000?streamid=x"}})", false, 120,
       true, "srt://localhost:9000?streamid=x&latency=120000", std::nullopt, FailureKind::Other},
      {"empty-url", 200, R"({"success":true,"data":{"streamUrl":""}})", false, 0, false,
       std::nullopt, std::nullopt, FailureKind::Other},
      {"missing-url", 200, R"({"success":true,"data":{}})", false, 0, false, std::nullopt,
       std::nullopt, FailureKind::Other},
      {"url-not-a-string", 200, R"({"success":true,"data":{"streamUrl":5}})", false, 0, false,
       std::nullopt, std::nullopt, FailureKind::Other},
      {"success-false", 200, R"({"success":false,"data":{"streamUrl":"srt://a"}})", false, 0,
       false, std::nullopt, std::nullopt, FailureKind::Rejected},
      {"empty-object", 200, "{}", false, 0, false, std::nullopt, std::nullopt,
       FailureKind::Rejected},
      {"no-success", 200, R"({"data":{"streamUrl":"srt://a"}})", false, 0, false, std::nullopt,
       std::nullopt, FailureKind::Rejected},
      {"success-as-text", 200, R"({"success":"true","data":{"streamUrl":"srt://a"}})", false, 0,
       false, std::nullopt, std::nullopt, FailureKind::Other},
      {"no-data", 200, R"({"success":true})", false, 0, false, std::nullopt, std::nullopt,
       FailureKind::Other},
      {"data-not-an-object", 200, R"({"success":true,"data":"srt://a"})", false, 0, false,
       std::nullopt, std::nullopt, FailureKind::Other},
      {"array", 200, "[]", false, 0, false, std::nullopt, std::nullopt, FailureKind::Other},
      {"null", 200, "null", false, 0, false, std::nullopt, std::nullopt, FailureKind::Other},
      {"html", 502, "<html><body>Bad Gateway</body></html>", false, 0, false, std::nullopt,
       std::nullopt, FailureKind::Other},
      {"empty-body", 200, "", false, 0, false, std::nullopt, std::nullopt, FailureKind::Other},
      {"comment", 200, "{\"success\":true, // note\n\"data\":{\"streamUrl\":\"srt://a\"}}", false,
       0, false, std::nullopt, std::nullopt, FailureKind::Other},
      // No JSON text holds a NUL byte outside escapes, wherever it stands.
      {"nul-before", 200, std::string(1, '\0') + MakeSuccessBody("srt://a"), false, 0, false, std::nullopt,
       std::nullopt, FailureKind::Other},
      {"nul-inside", 200, std::string(R"({"success":true,)") + '\0' + R"("data":{"streamUrl":"srt://a"}})", false,
       0, false, std::nullopt, std::nullopt, FailureKind::Other},
      {"nul-after", 200, MakeSuccessBody("srt://a") + '\0' + MakeSuccessBody("srt://b"), false, 0, false,
       std::nullopt, std::nullopt, FailureKind::Other},
      // The status is not looked at: the body decides.
      {"unauthorized", 401, R"({"success":false})", false, 0, false, std::nullopt, std::nullopt,
       FailureKind::Rejected},
      {"server-error-with-url", 500, R"({"success":true,"data":{"streamUrl":"srt://a"}})", false,
       0, true, "srt://a", std::nullopt, FailureKind::Other},
      {"ten-bit", 200,
       R"({"success":true,"data":{"streamUrl":"srt://a","tenBitStreamUrl":"srt://b"}})", true, 0,
       true, "srt://a", "srt://b", FailureKind::Other},
      {"ten-bit-only", 200, R"({"success":true,"data":{"tenBitStreamUrl":"srt://b"}})", true, 0,
       true, "", "srt://b", FailureKind::Other},
      {"ten-bit-empty", 200,
       R"({"success":true,"data":{"streamUrl":"srt://a","tenBitStreamUrl":""}})", true, 0, false,
       std::nullopt, std::nullopt, FailureKind::Other},
      {"ten-bit-missing", 200, R"({"success":true,"data":{"streamUrl":"srt://a"}})", true, 0,
       false, std::nullopt, std::nullopt, FailureKind::Other},
      {"ten-bit-with-url-not-a-string", 200,
       R"({"success":true,"data":{"streamUrl":1,"tenBitStreamUrl":"srt://b"}})", true, 0, false,
       std::nullopt, std::nullopt, FailureKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("reply-") + c.name;
    _service->SetReply(ReplyPath(key), MakeReply(c.body, c.status));
    const Result result = Lookup(MakeOptions(), key, "whip", "auto", c.tenBit, c.latencyMs);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.streamUrlQ, c.streamUrlQ);
    EXPECT_EQ(result.tenBitStreamUrlQ, c.tenBitStreamUrlQ);
    EXPECT_EQ(result.failureKind, c.kind);
  }
}

// A reply is kept up to 64 KB (white space included); a bigger one is not read on, and the lookup
// fails.
TEST_F(StreamUrlFetcherTest, RefusesAReplyLargerThan64KB) {
  const std::string body = MakeSuccessBody("srt://localhost:9000?streamid=x");
  const struct {
    size_t size;
    bool ok;
  } cases[] = {{65536, true}, {65537, false}, {1 << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string key = "large-reply-" + std::to_string(c.size);
    _service->SetReply(ReplyPath(key), MakeReply(body + std::string(c.size - body.size(), ' ')));
    Testing::LogCapture log;
    const Result result = Lookup(MakeOptions(), key);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.failureKind, FailureKind::Other);
    EXPECT_EQ(log.Contains("larger than 65536 bytes"), !c.ok);
  }
}

// Every way of not getting a trustworthy answer in time is a failure of kind 0; where the peer is
// not the service, neither the key nor the credentials reach it.
TEST_F(StreamUrlFetcherTest, FailsWithoutATrustedTimelyAnswer) {
  const std::string slowKey = "slow";
  _service->SetReply(ReplyPath(slowKey),
                     MakeReply(MakeSuccessBody("srt://a"), 200, 5000));
  const std::string goodKey = "trusted-only";
  _service->SetReply(ReplyPath(goodKey),
                     MakeReply(MakeSuccessBody("srt://a")));
  const std::string port = std::to_string(_service->Port());

  const struct {
    const char* name;
    std::function<void(StreamUrlFetcher::Options&)> change;
    std::string key;
    bool reachesService;
  } cases[] = {
      {"the system's CA store", [](auto& o) { o.caFile.clear(); }, goodKey, false},
      {"another CA", [](auto& o) { o.caFile = _service->OtherCaFile(); }, goodKey, false},
      {"a host name the certificate does not name",
       [&](auto& o) { o.host = "localhost:" + port; }, goodKey, false},
      {"nothing listening",
       [](auto& o) { o.host = "127.0.0.1:" + std::to_string(MakeClosedPort()); }, goodKey,
       false},
      {"no handshake", [](auto& o) {
         o.host = "127.0.0.1:" + std::to_string(_service->StallPort());
         o.timeout = 300ms;
       }, goodKey, false},
      {"a late reply", [](auto& o) { o.timeout = 300ms; }, slowKey, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t requestsBefore = RequestsFor(c.key).size();
    StreamUrlFetcher::Options options = MakeOptions();
    c.change(options);
    const Result result = Lookup(options, c.key);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.streamUrlQ, std::nullopt);
    EXPECT_EQ(result.failureKind, FailureKind::Other);
    // Whether a late request got through before its time-out depends on the machine's load;
    // only the peers that are not the service must never see it.
    if (!c.reachesService) {
      EXPECT_EQ(RequestsFor(c.key).size(), requestsBefore);
    }
  }
  // The same key through the trusted service does succeed.
  EXPECT_TRUE(Lookup(MakeOptions(), goodKey).ok);
}

TEST_F(StreamUrlFetcherTest, DoesNotFollowARedirect) {
  const std::string targetKey = "redirect-target";
  _service->SetReply(ReplyPath(targetKey),
                     MakeReply(MakeSuccessBody("srt://a")));
  const std::string targetUrl =
      "https://127.0.0.1:" + std::to_string(_service->Port()) + ReplyPath(targetKey);
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    const std::string key = "redirect-" + std::to_string(status);
    HttpsTestService::Reply redirect = MakeReply("", status);
    redirect.headers["Location"] = targetUrl;
    _service->SetReply(ReplyPath(key), redirect);
    const Result result = Lookup(MakeOptions(), key);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failureKind, FailureKind::Other);
    EXPECT_EQ(RequestsFor(key).size(), 1u);
  }
  EXPECT_TRUE(RequestsFor(targetKey).empty());
}

// Without the password the service is not asked at all.
TEST_F(StreamUrlFetcherTest, FailsWithoutThePasswordFile) {
  const std::string emptyFile = _service->Folder() + "/empty.password";
  WriteSecretFile(emptyFile, "");
  const struct {
    const char* name;
    std::string passwordFile;
  } cases[] = {
      {"missing file", _service->Folder() + "/missing.password"},
      {"empty file", emptyFile},
      {"no data folder", ""},
  };
  const std::string key = "no-password";
  _service->SetReply(ReplyPath(key), MakeReply(MakeSuccessBody("srt://a")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamUrlFetcher::Options options = MakeOptions();
    options.passwordFile = c.passwordFile;
    const Result result = Lookup(options, key);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failureKind, FailureKind::Other);
  }
  EXPECT_TRUE(RequestsFor(key).empty());
}

TEST_F(StreamUrlFetcherTest, LogsNeitherKeyNorUrlsNorCredentials) {
  const std::string key = "SecretKey4711";
  const std::string streamUrl = "srt://localhost:9000?streamid=SecretStream4711";
  _service->SetReply(ReplyPath(key),
                     MakeReply(MakeSuccessBody(streamUrl)));
  const std::string rejectedKey = "SecretRejected4711";
  _service->SetReply(ReplyPath(rejectedKey), MakeReply(R"({"success":false})", 403));
  Testing::LogCapture logs;
  StreamUrlFetcher::Options untrusting = MakeOptions();
  untrusting.caFile = _service->OtherCaFile();

  EXPECT_TRUE(Lookup(MakeOptions(), key).ok);
  EXPECT_EQ(Lookup(MakeOptions(), rejectedKey).failureKind, FailureKind::Rejected);
  EXPECT_FALSE(Lookup(untrusting, key).ok);

  EXPECT_FALSE(logs.Messages().empty()) << "failures leave a reason in the log";
  for (const std::string& message : logs.Messages()) {
    for (const std::string& secret :
         {key, rejectedKey, streamUrl, std::string("SecretStream4711"), std::string(kPassword),
          std::string(kAuthorization.substr(6)), std::string("https://"),
          std::to_string(_service->Port())}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

// Destruction does not wait out the request's time-out, and the answer is dropped.
TEST_F(StreamUrlFetcherTest, DestructionCancelsARunningLookup) {
  const std::string key = "never-answered";
  _service->SetReply(ReplyPath(key), MakeReply("{}", 200, 600000));
  StreamUrlFetcher::Options options = MakeOptions();
  // Far beyond the test's own time-out: only the cancellation can end the request in time.
  options.timeout = 600s;
  auto fetcherUp = CreateStreamUrlFetcherUp(_mainQueue.MakePoster(), options);
  bool called = false;
  fetcherUp->Run(key, "whip", 0, "auto", false, [&](const Result&) { called = true; });
  for (int attempt = 0; attempt < 400 && RequestsFor(key).empty(); ++attempt) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(RequestsFor(key).size(), 1u);

  fetcherUp.reset();
  while (_mainQueue.RunNext(0ms)) {
  }
  EXPECT_FALSE(called);
}

// An answer already on the main queue when the fetcher goes is not delivered.
TEST_F(StreamUrlFetcherTest, DropsAnAnswerQueuedBeforeDestruction) {
  const std::string key = "queued-answer";
  _service->SetReply(ReplyPath(key), MakeReply(MakeSuccessBody("srt://a")));
  auto fetcherUp = CreateStreamUrlFetcherUp(_mainQueue.MakePoster(), MakeOptions());
  bool called = false;
  fetcherUp->Run(key, "whip", 0, "auto", false, [&](const Result&) { called = true; });
  // The request thread ends after it has posted its answer; the destructor joins it.
  for (int attempt = 0; attempt < 400 && RequestsFor(key).empty(); ++attempt) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  fetcherUp.reset();
  while (_mainQueue.RunNext(0ms)) {
  }
  EXPECT_FALSE(called);
}

// By default the answer arrives on the plug-in's main queue.
TEST_F(StreamUrlFetcherTest, AnswersOnThePluginsMainQueue) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the main queue runs on GLib, whose locks ThreadSanitizer does not see";
#endif
  const std::string key = "main-queue";
  _service->SetReply(ReplyPath(key), MakeReply(MakeSuccessBody("srt://a")));
  auto mainQueueUp = CreateMainQueueUp();
  std::promise<std::pair<bool, Result>> answer;
  {
    auto fetcherUp = CreateStreamUrlFetcherUp(&PostToMainQueue, MakeOptions());
    fetcherUp->Run(key, "whip", 0, "auto", false, [&](const Result& result) {
      answer.set_value({IsOnMainQueue(), result});
    });
    auto answerFuture = answer.get_future();
    ASSERT_EQ(answerFuture.wait_for(30s), std::future_status::ready);
    const auto [wasOnMainQueue, result] = answerFuture.get();
    EXPECT_TRUE(wasOnMainQueue);
    EXPECT_EQ(result.streamUrlQ, "srt://a");
  }
}

TEST_F(StreamUrlFetcherTest, RunsLookupsSideBySide) {
  auto fetcherUp = CreateStreamUrlFetcherUp(_mainQueue.MakePoster(), MakeOptions());
  std::vector<std::string> answers;
  for (int i = 0; i < 4; ++i) {
    const std::string key = "parallel-" + std::to_string(i);
    _service->SetReply(ReplyPath(key),
                       MakeReply(MakeSuccessBody("srt://" + key), 200, 200));
    fetcherUp->Run(key, "whip", 0, "auto", false,
                   [&](const Result& result) { answers.push_back(result.streamUrlQ.value_or("")); });
  }
  while (answers.size() < 4 && _mainQueue.RunNext(30s)) {
  }
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"srt://parallel-0", "srt://parallel-1",
                                               "srt://parallel-2", "srt://parallel-3"}));
}

}  // namespace
}  // namespace Tamsel
