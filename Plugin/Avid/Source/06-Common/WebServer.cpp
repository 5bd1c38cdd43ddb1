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

// A request's body as the handler read it.
struct RequestBody {
  // Its first bytes, up to the number asked for; the rest was read and dropped.
  std::string kept;
  // It ended where the request said it would: at its declared length, or at its last chunk.
  bool isWhole = false;
  // A read failed: the client closed, the request's time cut the body short, or a chunk was broken.
  bool hasFailed = false;
};

// Reads the whole body, so that none of it is left for civetweb to wait for after the handler's
// work: the first `keepLength` bytes are kept, the rest is dropped. Returns when the body has
// ended, or at the latest when the request's time is up (the time limit then cuts its reading).
RequestBody ReadRequestBody(mg_connection* connection, std::size_t keepLength) {
  const long long declaredLength = mg_get_request_info(connection)->content_length;
  RequestBody body;
  long long total = 0;
  char dropped[4096];
  for (;;) {
    // civetweb's mg_read returns 0 at the declared length and after the last chunk.
    if (declaredLength >= 0 && total >= declaredLength) break;
    const bool keeps = body.kept.size() < keepLength;
    std::size_t filled = body.kept.size();
    if (keeps) body.kept.resize(keepLength);
    char* target = keeps ? body.kept.data() + filled : dropped;
    std::size_t room = keeps ? keepLength - filled : sizeof dropped;
    int read = mg_read(connection, target, room);
    if (keeps) body.kept.resize(filled + static_cast<std::size_t>(std::max(read, 0)));
    if (read < 0) body.hasFailed = true;
    if (read <= 0) break;
    total += read;
  }
  body.isWhole = !body.hasFailed && (declaredLength < 0 || total == declaredLength);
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
  // Also for a body that is never read here, on the answers that take no work (a refusal, a panel
  // file): civetweb discards it before it closes the connection.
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
    // Whether the handler reads the body itself; otherwise it is read and dropped first.
    bool readsItsBody = false;
  };
  static constexpr Route kRoutes[] = {
      {"GET", "/get-combined", [](WebServerImp& s, mg_connection* c) { return s.BgHandleGetCombined(c); }},
      {"GET", "/watch-combined", [](WebServerImp& s, mg_connection* c) { return s.BgHandleWatchCombined(c); }},
      {"GET", "/get-pasteboard", [](WebServerImp& s, mg_connection* c) { return s.BgHandleGetPasteboard(c); }},
      {"POST", "/set-config", [](WebServerImp& s, mg_connection* c) { return s.BgHandleSetConfig(c); }, true},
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
    // The body, which these routes ignore, is in before the hub's work, which may take longer
    // than the request may (a slow stop): only the request's arrival counts against its time.
    if (!route.readsItsBody && HasBody(connection)) BgDropRequestBody(connection);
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

void WebServerImp::BgDropRequestBody(mg_connection* connection) {
  RequestBody body = ReadRequestBody(connection, 0);
  _requestTimeLimit->BgEndBodyReading(connection, body.isWhole);
}

std::optional<std::string> WebServerImp::BgReadPostRequestBodyQ(mg_connection* connection) {
  const long long declaredLength = mg_get_request_info(connection)->content_length;
  // Not read at all: civetweb discards it, within the request's time.
  if (declaredLength > kMaxPostBodyLength) return std::nullopt;
  // Without a declared length (chunks), what comes up to the limit: a longer body is cut and will
  // not parse.
  RequestBody body =
      ReadRequestBody(connection, static_cast<std::size_t>(declaredLength >= 0 ? declaredLength : kMaxPostBodyLength));
  const bool isCut = _requestTimeLimit->BgEndBodyReading(connection, body.isWhole);
  if (body.hasFailed) return std::nullopt;
  // A body that ends short of its declared length is what came, unless the request's time cut it.
  if (!body.isWhole && isCut) return std::nullopt;
  return std::move(body.kept);
}

int WebServerImp::BgHandleSetConfig(mg_connection* connection) {
  std::optional<std::string> bodyQ = BgReadPostRequestBodyQ(connection);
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
