// Talks to the plug-in's control server on 127.0.0.1:62015 as the panel page does: the combined
// document, and the start and stop requests, each with the panel's request header.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Tamsel::Testing {

struct PanelAlert {
  std::string title;
  std::string message;
};

class ControlPanelClient {
 public:
  explicit ControlPanelClient(int port = 62015) : _port(port) {}

  // The combined document, or none when the server does not answer with one.
  std::optional<nlohmann::json> GetCombinedQ();
  // POSTs to `route` ("/start-streaming", ...); the HTTP status, or 0 when no answer came.
  int Post(const std::string& route, const std::string& body = "");

  // Reads the combined document until its "streamingStatusInt" is `status` or `timeout` passes;
  // whether it came. The alerts that the documents carried meanwhile are kept (each alert reaches
  // one document only).
  bool WaitForStreamingStatus(int status, std::chrono::milliseconds timeout);
  // Reads the combined document for `duration`, keeping its alerts.
  void CollectAlertsFor(std::chrono::milliseconds duration);
  const std::vector<PanelAlert>& Alerts() const { return _alerts; }
  // The status in the last document read; -1 before any.
  int LastStreamingStatus() const { return _lastStatus; }

 private:
  int Request(const std::string& method, const std::string& route, const std::string& body, std::string* answer);
  void Note(const nlohmann::json& document);

  int _port;
  int _lastStatus = -1;
  std::vector<PanelAlert> _alerts;
};

}  // namespace Tamsel::Testing
