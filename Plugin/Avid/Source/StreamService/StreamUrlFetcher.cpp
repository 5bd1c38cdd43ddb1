#include "StreamService/StreamUrlFetcher.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "Settings/Config.h"
#include "Settings/JsonText.h"
#include "BuildSettings.h"

namespace Tamsel {

namespace {

constexpr std::string_view kPasswordFileName = "StreamKeyService.password";
// A reply is a small JSON object; anything larger is not one, and is not read on.
constexpr size_t kMaxReplyByteCount = 64 * 1024;
constexpr std::array<std::string_view, 3> kAllowedProtocols = {"rtmp", "srt", "whip"};
constexpr std::array<std::string_view, 7> kAllowedRegions = {"auto", "jnb", "lax", "lon",
                                                             "nyc",  "sfr", "syd"};

std::string MakeLowercase(std::string_view text) {
  std::string lowercase(text);
  std::transform(lowercase.begin(), lowercase.end(), lowercase.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowercase;
}

void WipeString(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// The first line of the file, without its line end; empty when the file cannot be read.
std::string ReadPassword(const std::string& path) {
  std::string password;
  if (path.empty()) {
    return password;
  }
  std::ifstream file(path);
  if (!file || !std::getline(file, password)) {
    WipeString(password);
    return password;
  }
  if (!password.empty() && password.back() == '\r') {
    password.pop_back();
  }
  return password;
}

StreamUrlFetcher::Result MakeFailure(StreamUrlFetcher::FailureKind kind) {
  StreamUrlFetcher::Result result;
  result.failureKind = kind;
  return result;
}

// A URL field of the reply's "data": the text, "" when the field is missing, nothing when it is
// not a string.
std::optional<std::string> ReadUrlField(const nlohmann::json& data, const char* name, int latencyMs) {
  auto field = data.find(name);
  if (field == data.end()) {
    return std::string();
  }
  if (!field->is_string()) {
    return std::nullopt;
  }
  return ApplyUrlLatencyMsQzIfNeeded(field->get<std::string>(), latencyMs);
}

}  // namespace

StreamUrlFetcher::Result StreamUrlFetcher::MakeResultFromReply(std::string_view reply, int latencyMs,
                                                               bool tenBit) {
  const std::optional<nlohmann::json> jsonQ = ParseStrictJsonTextQ(reply);
  if (!jsonQ || !jsonQ->is_object()) {
    DebugLog("Tamsel::StreamUrlFetcher: the service's reply is not a JSON object");
    return MakeFailure(FailureKind::Other);
  }
  const nlohmann::json& json = *jsonQ;
  auto success = json.find("success");
  if (success != json.end() && !success->is_boolean()) {
    DebugLog("Tamsel::StreamUrlFetcher: the service's reply has no boolean \"success\"");
    return MakeFailure(FailureKind::Other);
  }
  if (success == json.end() || !success->get<bool>()) {
    DebugLog("Tamsel::StreamUrlFetcher: the service rejected the stream key");
    return MakeFailure(FailureKind::Rejected);
  }
  auto data = json.find("data");
  if (data == json.end() || !data->is_object()) {
    DebugLog("Tamsel::StreamUrlFetcher: the service's reply has no \"data\" object");
    return MakeFailure(FailureKind::Other);
  }
  auto streamUrlQ = ReadUrlField(*data, "streamUrl", latencyMs);
  auto tenBitStreamUrlQ =
      tenBit ? ReadUrlField(*data, "tenBitStreamUrl", latencyMs) : std::optional<std::string>();
  const bool isUrlUnreadable = !streamUrlQ || (tenBit && !tenBitStreamUrlQ);
  const bool isRequestedUrlEmpty = tenBit ? (!tenBitStreamUrlQ || tenBitStreamUrlQ->empty())
                                          : (!streamUrlQ || streamUrlQ->empty());
  if (isUrlUnreadable || isRequestedUrlEmpty) {
    DebugLog("Tamsel::StreamUrlFetcher: the service's reply holds no stream URL");
    return MakeFailure(FailureKind::Other);
  }
  StreamUrlFetcher::Result result;
  result.ok = true;
  result.streamUrlQ = std::move(streamUrlQ);
  result.tenBitStreamUrlQ = std::move(tenBitStreamUrlQ);
  return result;
}

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasyUp = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlStringUp = std::unique_ptr<char, CurlStringDeleter>;

class StreamUrlFetcherImp final : public StreamUrlFetcher {
 public:
  StreamUrlFetcherImp(MainQueuePoster postToMainQueue, Options options);
  ~StreamUrlFetcherImp() override;
  StreamUrlFetcherImp(const StreamUrlFetcherImp&) = delete;
  StreamUrlFetcherImp& operator=(const StreamUrlFetcherImp&) = delete;

  // StreamUrlFetcher implementation.
  void Run(std::string streamKey, std::string protocol, int latencyMs, std::string region,
           bool tenBit, Callback callback) override;

 private:
  struct Lookup {
    std::string streamKey;
    std::string protocol;
    int latencyMs = 0;
    std::string region;
    bool tenBit = false;
  };

  // What the receive callback collects.
  struct Reply {
    std::string text;
    bool isTooLarge = false;
  };

  struct RequestThread {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  // Shared with the tasks on the main queue, which may outlive the fetcher. `mutex` is held while
  // a callback runs, so that the destructor can wait for it; it is recursive so that a callback
  // may destroy the fetcher.
  struct Delivery {
    std::recursive_mutex mutex;
    bool isOpen = true;
  };

  void RunRequestThread(Lookup lookup, Callback callback, RequestThread* requestThread);
  Result PerformRequest(const Lookup& lookup);
  void ReportResult(Callback callback, Result result);
  void RequestsMutexLocked_JoinFinishedThreads();

  // libcurl callbacks; neither throws.
  static size_t WriteToBuffer(char* data, size_t size, size_t count, void* replyVp);
  static int StaticHandleTransferProgress(void* fetcher, curl_off_t, curl_off_t, curl_off_t,
                                          curl_off_t);

  const MainQueuePoster _postToMainQueue;
  const Options _options;
  const std::shared_ptr<Delivery> _delivery = std::make_shared<Delivery>();
  // Set by the destructor: running transfers abort, finished ones report nothing.
  std::atomic<bool> _cancelled{false};
  std::mutex _requestsMutex;
  std::list<RequestThread> _requestThreads;  // Under _requestsMutex.
};

StreamUrlFetcherImp::StreamUrlFetcherImp(MainQueuePoster postToMainQueue, Options options)
    : _postToMainQueue(std::move(postToMainQueue)), _options(std::move(options)) {
  Check(_postToMainQueue);
  // Thread-safe in this libcurl, but done once here so that no request thread races another
  // library's use of OpenSSL's global set-up.
  static std::once_flag curlInitOnce;
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

StreamUrlFetcherImp::~StreamUrlFetcherImp() {
  _cancelled = true;
  {
    std::lock_guard lock(_requestsMutex);
    for (RequestThread& requestThread : _requestThreads) {
      requestThread.thread.join();
    }
    _requestThreads.clear();
  }
  std::lock_guard lock(_delivery->mutex);
  _delivery->isOpen = false;
}

void StreamUrlFetcherImp::Run(std::string streamKey, std::string protocol, int latencyMs,
                              std::string region, bool tenBit, Callback callback) {
  Lookup lookup{std::move(streamKey), std::move(protocol), latencyMs, std::move(region), tenBit};
  std::lock_guard lock(_requestsMutex);
  RequestsMutexLocked_JoinFinishedThreads();
  RequestThread& requestThread = _requestThreads.emplace_back();
  // Shared with the thread, so that the callback is still here to report a thread that could not
  // be started.
  auto callbackSp = std::make_shared<Callback>(std::move(callback));
  try {
    requestThread.thread =
        std::thread([this, lookup = std::move(lookup), callbackSp, &requestThread]() mutable {
          RunRequestThread(std::move(lookup), std::move(*callbackSp), &requestThread);
        });
  } catch (const std::system_error&) {
    DebugLog("Tamsel::StreamUrlFetcher::Run: could not start the request thread");
    _requestThreads.pop_back();
    ReportResult(std::move(*callbackSp), MakeFailure(FailureKind::Other));
  }
}

void StreamUrlFetcherImp::RequestsMutexLocked_JoinFinishedThreads() {
  for (auto it = _requestThreads.begin(); it != _requestThreads.end();) {
    if (it->finished) {
      it->thread.join();
      it = _requestThreads.erase(it);
    } else {
      ++it;
    }
  }
}

void StreamUrlFetcherImp::RunRequestThread(Lookup lookup, Callback callback,
                                           RequestThread* requestThread) {
  Result result;
  try {
    result = PerformRequest(lookup);
  } catch (...) {
    // Only an allocation can fail here; the caller still gets its answer.
    result = MakeFailure(FailureKind::Other);
  }
  WipeString(lookup.streamKey);
  if (!_cancelled) {
    ReportResult(std::move(callback), std::move(result));
  }
  requestThread->finished = true;
}

StreamUrlFetcher::Result StreamUrlFetcherImp::PerformRequest(const Lookup& lookup) {
  CurlEasyUp curl(curl_easy_init());
  if (!curl) {
    DebugLog("Tamsel::StreamUrlFetcher: no libcurl handle");
    return MakeFailure(FailureKind::Other);
  }
  if (lookup.streamKey.size() > INT_MAX) {
    return MakeFailure(FailureKind::Other);
  }
  CurlStringUp escapedKey(curl_easy_escape(curl.get(), lookup.streamKey.data(),
                                           static_cast<int>(lookup.streamKey.size())));
  if (!escapedKey) {
    DebugLog("Tamsel::StreamUrlFetcher: could not escape the stream key");
    return MakeFailure(FailureKind::Other);
  }

  std::string url = "https://";
  url += _options.host;
  url += "/api/plugins/stream-key/";
  url += escapedKey.get();
  url += "?protocol=";
  url += MakeFinalProtocol(lookup.protocol);
  url += "&region=";
  url += MakeFinalRegion(lookup.region);
  url += "&tenBit=";
  url += lookup.tenBit ? "true&tenBitCodec=H265" : "false";
  url += "&encoder=Sendro";
  explicit_bzero(escapedKey.get(), std::strlen(escapedKey.get()));

  std::string password = ReadPassword(_options.passwordFile);
  if (password.empty()) {
    // Without the password the service refuses every key: fail as if it could not be reached.
    DebugLog("Tamsel::StreamUrlFetcher: no password for the stream-key service in its file");
    WipeString(url);
    return MakeFailure(FailureKind::Other);
  }

  // Redirects are not followed (libcurl's default), and the certificate and host name checks stay
  // on: the reply's URL is used as a destination as it stands, so only the service may give it.
  Reply reply;
  const long timeoutMs = static_cast<long>(_options.timeout.count());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(curl.get(), CURLOPT_USERNAME, _options.userName.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &WriteToBuffer);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  // Time-outs must not use signals on a thread of a host process.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Lets the destructor abort a running transfer.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &StaticHandleTransferProgress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, this);
  if (!_options.caFile.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, _options.caFile.c_str());
  }

  const CURLcode code = curl_easy_perform(curl.get());
  curl.reset();
  WipeString(password);
  WipeString(url);
  if (reply.isTooLarge) {
    DebugLog("Tamsel::StreamUrlFetcher: the service's reply is larger than {} bytes",
             kMaxReplyByteCount);
  } else if (code != CURLE_OK && !_cancelled) {
    DebugLog("Tamsel::StreamUrlFetcher: the stream-key request failed: {}",
             curl_easy_strerror(code));
  }
  if (code != CURLE_OK) {
    WipeString(reply.text);
    return MakeFailure(FailureKind::Other);
  }
  Result result = MakeResultFromReply(reply.text, lookup.latencyMs, lookup.tenBit);
  WipeString(reply.text);
  return result;
}

void StreamUrlFetcherImp::ReportResult(Callback callback, Result result) {
  _postToMainQueue(
      [delivery = _delivery, callback = std::move(callback), result = std::move(result)] {
        std::lock_guard lock(delivery->mutex);
        if (delivery->isOpen) {
          callback(result);
        }
      });
}

size_t StreamUrlFetcherImp::WriteToBuffer(char* data, size_t size, size_t count, void* replyVp) {
  // Taking fewer bytes than given makes libcurl fail the transfer.
  auto* reply = static_cast<Reply*>(replyVp);
  const size_t byteCount = size * count;
  if (byteCount > kMaxReplyByteCount - reply->text.size()) {
    reply->isTooLarge = true;
    return 0;
  }
  try {
    reply->text.append(data, byteCount);
    return byteCount;
  } catch (...) {
    return 0;
  }
}

int StreamUrlFetcherImp::StaticHandleTransferProgress(void* fetcher, curl_off_t, curl_off_t,
                                                      curl_off_t, curl_off_t) {
  return static_cast<StreamUrlFetcherImp*>(fetcher)->_cancelled ? 1 : 0;
}

}  // namespace

bool IsTamselStreamKey(const char* text) {
  return text != nullptr && *text != '\0' && std::strstr(text, "://") == nullptr &&
         std::strchr(text, ' ') == nullptr;
}

std::string ApplyUrlLatencyMsQzIfNeeded(std::string url, int latencyMs) {
  if (latencyMs == 0) {
    return url;
  }
  const std::string lowercase = MakeLowercase(url);
  if (!lowercase.starts_with("srt://") || lowercase.find("latency=") != std::string::npos) {
    return url;
  }
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "latency=";
  // In 64 bits: a latency above 2147483 ms would overflow an int.
  url += std::to_string(static_cast<std::int64_t>(latencyMs) * 1000);
  return url;
}

std::string_view StreamUrlFetcher::MakeFinalProtocol(std::string_view protocol) {
  auto it = std::ranges::find(kAllowedProtocols, protocol);
  return it != kAllowedProtocols.end() ? *it : "srt";
}

std::string_view StreamUrlFetcher::MakeFinalRegion(std::string_view region) {
  auto it = std::ranges::find(kAllowedRegions, region);
  return it != kAllowedRegions.end() ? *it : "auto";
}

StreamUrlFetcher::Options StreamUrlFetcher::Options::MakeDefault() {
  Options options;
  options.host = BuildSettings::kStreamKeyServiceHost;
  options.userName = BuildSettings::kStreamKeyServiceUserName;
  options.caFile = BuildSettings::kStreamKeyServiceCaFile;
  if (const auto& dataFolderQ = GetConfigFileParentPathQ()) {
    options.passwordFile = (*dataFolderQ / kPasswordFileName).string();
  }
  return options;
}

std::unique_ptr<StreamUrlFetcher> CreateStreamUrlFetcherUp(
    StreamUrlFetcher::MainQueuePoster postToMainQueue, StreamUrlFetcher::Options options) {
  return std::make_unique<StreamUrlFetcherImp>(std::move(postToMainQueue), std::move(options));
}

}  // namespace Tamsel
