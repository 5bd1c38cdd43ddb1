/*
 * Polls the control server over loopback HTTP on its own thread and keeps the latest status as
 * text for other threads to read. Each pass fetches the document, passes its alerts to the
 * handler, then translates the status number; a failed fetch or an unusable document replaces the
 * earlier status with "Unknown". The mutex guards the text and the stop flag but is released
 * during the request and the handler calls, so StatusText() never waits for the network.
 */
#include "StreamingStatusMonitor.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace Tamsel::OpenIOHost {

namespace {

constexpr const char* kCombinedDocumentUrl = "http://127.0.0.1:62015/get-combined";
// The header the control server asks of its panel pages.
constexpr const char* kPanelHeader = "X-Tamsel-Panel: 1";
constexpr auto kInterval = std::chrono::seconds(1);
// Shorter than a second, so that a request under way cannot hold up the destructor's join for
// longer.
constexpr long kTimeoutMs = 900;
// A combined document is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxDocumentBytes = 1 << 20;

// A missing or non-string value gives an empty string, so an alert without a title is still passed
// on.
std::string TextOf(const nlohmann::json& object, const char* key) {
  auto value = object.find(key);
  return value != object.end() && value->is_string() ? value->get<std::string>() : std::string();
}

const char* StatusTextOf(int status) {
  switch (status) {
    case 0: return "NotStreaming";
    case 1: return "StartingUp";
    case 2: return "Streaming";
    default: return "Unknown";
  }
}

// libcurl's write callback; no exception may cross it.
size_t StaticAppend(char* data, size_t size, size_t count, void* userData) noexcept {
  auto* body = static_cast<std::string*>(userData);
  // Returning a different count than was offered makes libcurl abort the transfer, so an oversized
  // document counts as no answer. The check comes before the append, which keeps the body within
  // the limit.
  if (body->size() + size * count > kMaxDocumentBytes) return 0;
  try {
    body->append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return size * count;
}

// The body of a 200 answer; none when the server is not there or answers otherwise.
std::optional<std::string> FetchCombinedDocument(CURL* curl, curl_slist* headers) {
  std::string body;
  // Clears the options of the previous pass but keeps the handle's live connection for reuse.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, kCombinedDocumentUrl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  // Keeps libcurl from using signals for its timeouts, which do not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Proxy settings in the environment must not divert a request meant for this machine.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, StaticAppend);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) != CURLE_OK) return std::nullopt;
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return std::nullopt;
  return body;
}

class StreamingStatusMonitorImp final : public StreamingStatusMonitor {
 public:
  explicit StreamingStatusMonitorImp(AlertHandler alertHandler)
      : _alertHandler(std::move(alertHandler)), _thread([this] { Run(); }) {}

  ~StreamingStatusMonitorImp() override {
    {
      std::lock_guard lock(_mutex);
      // Set under the lock, so the change cannot fall between the thread's check of the flag and
      // its sleep, where the notification would be lost.
      _isStopping = true;
    }
    _stopping.notify_all();
    _thread.join();
  }

  std::string StatusText() const override {
    std::lock_guard lock(_mutex);
    return _statusText;
  }

 private:
  void Run() {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, kPanelHeader);
    std::unique_lock lock(_mutex);
    while (!_isStopping) {
      lock.unlock();
      std::string statusText = curl && headers ? ReadStatus(curl, headers) : "Unknown";
      lock.lock();
      _statusText = statusText;
      // The second starts when the request ends: after a 900 ms timeout the next request begins
      // about 1.9 s after the last one did.
      _stopping.wait_for(lock, kInterval, [this] { return _isStopping; });
    }
    lock.unlock();
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }

  std::string ReadStatus(CURL* curl, curl_slist* headers) {
    std::optional<std::string> bodyQ = FetchCombinedDocument(curl, headers);
    if (!bodyQ) return "Unknown";
    // Without exceptions a malformed text yields a discarded value, which the object check below
    // turns away too.
    nlohmann::json document = nlohmann::json::parse(*bodyQ, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return "Unknown";
    // Alerts go out before the status is examined, so a document without a usable status still
    // delivers them.
    if (auto alerts = document.find("alerts"); alerts != document.end() && alerts->is_array()) {
      for (const nlohmann::json& alert : *alerts) {
        if (!alert.is_object()) continue;
        _alertHandler(TextOf(alert, "title"), TextOf(alert, "message"));
      }
    }
    auto status = document.find("streamingStatusInt");
    return status != document.end() && status->is_number_integer() ? StatusTextOf(status->get<int>()) : "Unknown";
  }

  const AlertHandler _alertHandler;
  mutable std::mutex _mutex;
  std::condition_variable _stopping;
  bool _isStopping = false;
  std::string _statusText = "Unknown";
  // Declared last because the thread starts in the initializer list and uses the members above at
  // once.
  std::thread _thread;
};

}  // namespace

std::unique_ptr<StreamingStatusMonitor> CreateStreamingStatusMonitorUp(AlertHandler alertHandler) {
  return std::make_unique<StreamingStatusMonitorImp>(std::move(alertHandler));
}

}  // namespace Tamsel::OpenIOHost
