#include "06-Common/WebServerImp.h"

#include <civetweb.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "06-Common/CivetwebConnectionProbe-Linux.h"
#include "06-Common/WebServerDocuments.h"

namespace Tamsel {
namespace {

// "/set-config" takes a body of at most this many bytes.
constexpr long long kMaxPostBodyLength = 16384;
// How long a client may take to send a whole request, header and body, from when a worker takes its
// connection. civetweb's default of 30 s would let a few local clients that never finish their
// requests hold all fifteen workers, and shut the panel out, for that long; the panel's own requests
// arrive at once. civetweb bounds the head with it; the time limit bounds the body.
constexpr auto kRequestTimeout = std::chrono::milliseconds(3000);
// Who waits for the last document before the server stops.
constexpr auto kQuitDocumentGracePeriod = std::chrono::seconds(1);

constexpr std::string_view kPanelFolderPrefix = "/panel/";
constexpr const char* kPanelRequestHeaderName = "X-Tamsel-Panel";
constexpr std::string_view kPanelRequestHeaderValue = "1";

void Write(mg_connection* connection, std::string_view bytes) {
  if (!bytes.empty()) mg_write(connection, bytes.data(), bytes.size());
}

// Answers are written raw: the header, then the body. A failed write is the client's loss only.
int SendSuccess(mg_connection* connection, std::string_view contentType, std::string_view body) {
  Write(connection, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                                contentType, body.size()));
  Write(connection, body);
  return 200;
}

int SendBadRequest(mg_connection* connection) {
  Write(connection, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n");
  return 400;
}

int SendForbidden(mg_connection* connection) {
  Write(connection, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n");
  return 403;
}

bool HasPanelRequestHeader(const mg_connection* connection) {
  const char* valueQ = mg_get_header(connection, kPanelRequestHeaderName);
  return valueQ && valueQ == kPanelRequestHeaderValue;
}

// Whether a body follows the head: civetweb reads one only when its length is declared or when it
// comes in chunks.
bool HasBody(const mg_connection* connection) {
  return mg_get_request_info(connection)->content_length > 0 || mg_get_header(connection, "Transfer-Encoding");
}

// The body of a POST, or none when it is declared too long or cannot be read. Without a declared
// length (chunks), whatever arrives up to the limit (a longer body is cut and will not parse). A
// body still incomplete when the request's time is up was cut, not ended: refused.
std::optional<std::string> ReadPostRequestBody(mg_connection* connection, CivetwebRequestTimeLimit& timeLimit) {
  long long declaredLength = mg_get_request_info(connection)->content_length;
  if (declaredLength > kMaxPostBodyLength) return std::nullopt;
  std::string body(static_cast<std::size_t>(declaredLength >= 0 ? declaredLength : kMaxPostBodyLength), '\0');
  std::size_t filled = 0;
  while (filled < body.size()) {
    // Returns at the latest when the time is up: the time limit then ends the connection's reading.
    int read = mg_read(connection, body.data() + filled, body.size() - filled);
    if (read < 0) return std::nullopt;
    if (read == 0) {
      if (timeLimit.HasTimeRunOut(connection)) return std::nullopt;
      break;
    }
    filled += static_cast<std::size_t>(read);
  }
  body.resize(filled);
  return body;
}

}  // namespace

std::unique_ptr<WebServer> CreateWebServerUp(WebServerDelegate* delegate, int port) {
  return std::make_unique<WebServerImp>(delegate, port);
}

WebServerImp::WebServerImp(WebServerDelegate* delegate, int port)
    : _delegate(delegate),
      _requestTimeLimit(CreateCivetwebRequestTimeLimitUp(kRequestTimeout)),
      _hostSupportsInProcessPanels(DoesHostSupportInProcessPanels()) {
  Check(_delegate);
  std::string documentRoot = MakeBundlePath() + "/Contents/Resources/WebRoot";
  std::string listeningPorts = fmt::format("127.0.0.1:{}", port);
  std::string requestTimeoutMs = std::to_string(kRequestTimeout.count());
  mg_init_library(0);

  mg_callbacks callbacks{};
  callbacks.begin_request = &StaticBgHandleBeginRequest;
  callbacks.init_connection = &StaticHandleInitConnection;
  callbacks.connection_close = &StaticHandleConnectionClose;
  const char* options[] = {
      // civetweb turns keep-alive on only for "yes": every connection carries one request and is
      // closed after it, which is what ends a watch stream's body.
      "enable_keep_alive", "true",
      "listening_ports", listeningPorts.c_str(),
      "num_threads", "15",
      "request_timeout_ms", requestTimeoutMs.c_str(),
      "document_root", documentRoot.c_str(),
      // Plain files only: Debian's civetweb runs CGI and SSI and lists folders unless told not to.
      "cgi_pattern", "",
      "ssi_pattern", "",
      "enable_directory_listing", "no",
      // The panel page must never outlive the plug-in in a browser's cache: a cached page would
      // show a dead panel where the panel application shows its error page.
      "static_file_max_age", "0",
      nullptr,
  };
  _server = mg_start(&callbacks, this, options);
  if (!_server) {
    DebugLog("Tamsel::WebServerImp::WebServerImp: the control server did not start on port {}", port);
    return;
  }
  mg_server_port serverPort{};
  if (mg_get_server_ports(_server, 1, &serverPort) >= 1) _port = serverPort.port;
}

WebServerImp::~WebServerImp() {
  if (!_hostSupportsInProcessPanels) {
    // The panel application closes when it reads "quit"; give the documents time to go out.
    RequestQuit();
    std::this_thread::sleep_for(kQuitDocumentGracePeriod);
  }
  if (_server) {
    // Open watches see the mark at their next probe, within a second, and end; mg_stop waits.
    mg_tamsel_mark_context_stopping(_server);
    mg_stop(_server);
    mg_tamsel_forget_context(_server);
  }
  mg_exit_library();
}

int WebServerImp::GetPortQz() {
  return _port;
}

void WebServerImp::HandleCombinedChanged() {
  std::lock_guard lock(_combinedMutex);
  ++_combinedChangeCount;
  _combinedChangedCondition.notify_all();
}

int WebServerImp::StaticHandleInitConnection(const mg_connection* connection, void** /*connectionData*/) {
  try {
    auto* server = static_cast<WebServerImp*>(mg_get_user_data(mg_get_context(connection)));
    server->_requestTimeLimit->HandleConnectionStarting(connection);
  } catch (...) {
    DebugLog("Tamsel::WebServerImp::StaticHandleInitConnection: Error: the connection has no time limit");
  }
  return 0;  // what civetweb requires
}

void WebServerImp::StaticHandleConnectionClose(const mg_connection* connection) {
  try {
    auto* server = static_cast<WebServerImp*>(mg_get_user_data(mg_get_context(connection)));
    server->_requestTimeLimit->HandleConnectionClosing(connection);
  } catch (...) {
    DebugLog("Tamsel::WebServerImp::StaticHandleConnectionClose: Error: the connection was not forgotten");
  }
}

int WebServerImp::StaticBgHandleBeginRequest(mg_connection* connection) {
  try {
    auto* server = static_cast<WebServerImp*>(mg_get_user_data(mg_get_context(connection)));
    return server->BgHandleBeginRequest(connection);
  } catch (...) {
    // Nothing may unwind into civetweb; a failed check has logged itself. civetweb closes the
    // connection, so the client sees the request fail.
    DebugLog("Tamsel::WebServerImp::StaticBgHandleBeginRequest: the request failed");
    return 500;
  }
}

int WebServerImp::BgHandleBeginRequest(mg_connection* connection) {
  // Also for a body that is never read here: civetweb discards it before it closes the connection.
  if (HasBody(connection)) _requestTimeLimit->BgLimitBodyReading(connection);
  if (!IsAllowedHost(connection)) return SendForbidden(connection);

  const mg_request_info* info = mg_get_request_info(connection);
  std::string_view method = info->request_method ? info->request_method : "";
  // civetweb's cleaned path: no query, no "..", so "/panel/../x" arrives as "/x".
  std::string_view path = info->local_uri ? info->local_uri : "";
  if (method == "GET" && path.starts_with(kPanelFolderPrefix)) return 0;

  using Handler = int (*)(WebServerImp&, mg_connection*);
  struct Route {
    std::string_view method;
    std::string_view path;
    Handler handle;
  };
  static constexpr Route kRoutes[] = {
      {"GET", "/get-combined", [](WebServerImp& s, mg_connection* c) { return s.BgHandleGetCombined(c); }},
      {"GET", "/watch-combined", [](WebServerImp& s, mg_connection* c) { return s.BgHandleWatchCombined(c); }},
      {"GET", "/get-pasteboard", [](WebServerImp& s, mg_connection* c) { return s.BgHandleGetPasteboard(c); }},
      {"POST", "/set-config", [](WebServerImp& s, mg_connection* c) { return s.BgHandleSetConfig(c); }},
      {"POST", "/start-streaming",
       [](WebServerImp& s, mg_connection* c) { return s.BgHandleSetUserStreaming(c, true); }},
      {"POST", "/stop-streaming",
       [](WebServerImp& s, mg_connection* c) { return s.BgHandleSetUserStreaming(c, false); }},
      {"POST", "/open-url/dashboard",
       [](WebServerImp& s, mg_connection* c) { return s.BgHandleOpenUrlRequest(c, OpenUrlRequestKind::Dashboard); }},
      {"POST", "/open-url/support",
       [](WebServerImp& s, mg_connection* c) { return s.BgHandleOpenUrlRequest(c, OpenUrlRequestKind::Support); }},
      {"POST", "/open-url/update-download",
       [](WebServerImp& s, mg_connection* c) {
         return s.BgHandleOpenUrlRequest(c, OpenUrlRequestKind::UpdateDownload);
       }},
  };
  for (const Route& route : kRoutes) {
    if (route.method != method || route.path != path) continue;
    // A page of another site can send a simple form POST here, but not this header.
    if (!HasPanelRequestHeader(connection)) return SendForbidden(connection);
    return route.handle(*this, connection);
  }
  return SendBadRequest(connection);
}

bool WebServerImp::IsAllowedHost(const mg_connection* connection) const {
  // A page that a rebinding DNS name brought to this address still names its own host here.
  const char* hostQ = mg_get_header(connection, "Host");
  if (!hostQ) return false;
  std::string_view host = hostQ;
  std::string port = fmt::format(":{}", _port.load());
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

CombinedValues WebServerImp::BgFillCombinedValues() {
  CombinedValues values;
  _delegate->WebServer_BgFillCombined(&values.config, &values.pluginStatus, &values.streamingStatus,
                                      &values.audioOutputDevices, &values.displays, &values.versionString,
                                      &values.osVersionString, &values.hostVersionString, &values.alerts);
  return values;
}

int WebServerImp::BgHandleGetCombined(mg_connection* connection) {
  return SendSuccess(connection, "application/json", MakeCombinedDocumentText(BgFillCombinedValues(), false));
}

int WebServerImp::BgHandleGetPasteboard(mg_connection* connection) {
  std::string text = MakePasteboardText();
  text.resize(std::min(text.size(), text.find('\0')));  // up to the first NUL
  return SendSuccess(connection, "text/plain; charset=UTF-8", text);
}

int WebServerImp::BgHandleSetConfig(mg_connection* connection) {
  std::optional<std::string> bodyQ = ReadPostRequestBody(connection, *_requestTimeLimit);
  if (!bodyQ) return SendBadRequest(connection);
  std::optional<nlohmann::json> valueQ = ParseSetConfigBodyQ(*bodyQ);
  if (!valueQ) return SendBadRequest(connection);
  Config current;
  _delegate->WebServer_BgFillConfig(&current);
  // Absent keys keep their value; a value of the wrong type refuses the whole request.
  std::optional<Config> configQ = MakeConfigFromJsonObjectQ(*valueQ, current);
  if (!configQ) return SendBadRequest(connection);
  _delegate->WebServer_BgSetConfig(&*configQ);
  // The answer shows the record as the hub repaired it.
  return SendSuccess(connection, "application/json", MakeSettingsDocumentText(*configQ));
}

int WebServerImp::BgHandleSetUserStreaming(mg_connection* connection, bool on) {
  // Whatever the hub makes of it: a refused start shows its alert through the documents.
  _delegate->WebServer_BgSetUserStreaming(on);
  return SendSuccess(connection, "text/html", "");
}

int WebServerImp::BgHandleOpenUrlRequest(mg_connection* connection, OpenUrlRequestKind kind) {
  _delegate->WebServer_BgHandleOpenUrlRequest(kind);
  return SendSuccess(connection, "text/html", "");
}

}  // namespace Tamsel
