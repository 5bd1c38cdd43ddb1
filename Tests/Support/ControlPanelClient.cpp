/*
 * Sends each request to the local server over a libcurl handle of its own and keeps what the
 * answers carry. GetCombinedQ passes a document to Note only after a 200 answer that parses as a
 * JSON object; Note replaces the last status and appends the alerts. The two waiting methods just
 * repeat GetCombinedQ, so alerts gather as a side effect of reading. This state has no lock: use a
 * client from one thread at a time.
 */
#include "Support/ControlPanelClient.h"

#include <curl/curl.h>

#include <thread>

namespace Tamsel::Testing {
namespace {

using namespace std::chrono_literals;

// libcurl may deliver a body in several pieces, hence the append; returning anything but the size
// received would abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

}  // namespace

int ControlPanelClient::Request(const std::string& method, const std::string& route, const std::string& body,
                                std::string* answer) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 0;
  std::string url = "http://127.0.0.1:" + std::to_string(_port) + route;
  curl_slist* headers = curl_slist_append(nullptr, "X-Tamsel-Panel: 1");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps proxy settings in the environment from diverting a loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer);
  if (method == "POST") {
    // libcurl does not copy this buffer, so `body` has to live until the transfer is done.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // Stays 0 when the transfer fails, for example on a refused connection or after the 10 s limit.
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return static_cast<int>(status);
}

std::optional<nlohmann::json> ControlPanelClient::GetCombinedQ() {
  std::string body;
  if (Request("GET", "/get-combined", "", &body) != 200) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which the object check below
  // turns away.
  nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  Note(document);
  return document;
}

int ControlPanelClient::Post(const std::string& route, const std::string& body) {
  std::string answer;
  return Request("POST", route, body, &answer);
}

void ControlPanelClient::Note(const nlohmann::json& document) {
  _lastStatus = document.value("streamingStatusInt", -1);
  for (const auto& alert : document.value("alerts", nlohmann::json::array())) {
    _alerts.push_back({alert.value("title", ""), alert.value("message", "")});
  }
}

bool ControlPanelClient::WaitForStreamingStatus(int status, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The read has to succeed in this round: after a failed one _lastStatus still holds an older
    // value.
    if (GetCombinedQ() && _lastStatus == status) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

void ControlPanelClient::CollectAlertsFor(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    GetCombinedQ();
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace Tamsel::Testing
