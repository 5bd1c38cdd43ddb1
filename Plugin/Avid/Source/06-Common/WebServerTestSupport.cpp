/*
 * Plays both neighbours of the control server in its tests: the hub behind it and the HTTP client
 * in front of it. The hub's state and records, apart from the alert queue, sit under one mutex
 * that is released before a hook, a script or the server is called. On the client side a blocking
 * loopback socket sends the request, and one read step with a deadline appends what arrives to a
 * buffer, which is then split into status, head and body. A watch connection keeps its buffer
 * between calls, so ReadHead has to come before ReadLine; otherwise the header lines are taken for
 * documents.
 */
#include "06-Common/WebServerTestSupport.h"

#include "04-Monitors/NativeScreen-Linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace {

// Atomic because a server thread may ask for the version while a test replaces it. It holds just
// the pointer, so the text has to outlive its use, as a string literal does.
std::atomic<const char*> sPublishedEditorVersion = Tamsel::Testing::kEditorVersionWithInProcessPanels;

}  // namespace

// The host publishes its version through a function of its executable; this test program plays it.
extern "C" __attribute__((visibility("default"))) const char* OpenIOHost_GetEditorVersion() {
  return sPublishedEditorVersion.load();
}

namespace Tamsel::Testing {
namespace {

using Clock = std::chrono::steady_clock;

int ConnectToLoopback(int port) {
  // SOCK_CLOEXEC keeps programs that a test starts from inheriting the socket; an inherited copy
  // would hold the connection open after the test had closed its own.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // No object owns the descriptor yet, so a failed connect has to close it before throwing.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("could not connect to the server");
  }
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection that the server has closed would raise SIGPIPE
    // and end the whole test program.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the server may answer before it has read everything
    // The kernel may take less than it was offered: when 60 of 100 bytes went out, the next round
    // sends the other 40.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads what is there within the deadline into `buffer`. Returns false on end of stream or error.
bool ReadSome(int fd, std::string* buffer, Clock::time_point deadline, bool* timedOut) {
  *timedOut = false;
  // Rounds down to whole milliseconds, so 0.4 ms left counts as expired. Returning early also
  // keeps a negative number from poll, which would take it as "wait without limit".
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) {
    *timedOut = true;
    // A time-out is reported as true plus `*timedOut`, because the stream is still open. Callers
    // have to look at both, or they would loop on an expired deadline.
    return true;
  }
  pollfd descriptor{fd, POLLIN, 0};
  int ready = ::poll(&descriptor, 1, static_cast<int>(remaining.count()));
  if (ready == 0) {
    *timedOut = true;
    return true;
  }
  // A signal ends the wait with nothing read and no time-out. The caller then calls again, and the
  // remaining time is worked out anew from the same deadline.
  if (ready < 0) return errno == EINTR;
  char chunk[4096];
  ssize_t received = ::recv(fd, chunk, sizeof(chunk), 0);
  if (received < 0) return errno == EINTR;
  // Zero bytes mean that the peer closed in order; a reset arrives as an error above. Both give
  // false, so callers don't tell them apart.
  if (received == 0) return false;
  buffer->append(chunk, static_cast<std::size_t>(received));
  return true;
}

HttpResponse ParseResponse(std::string raw) {
  HttpResponse response;
  response.raw = std::move(raw);
  std::size_t headEnd = response.raw.find("\r\n\r\n");
  // Until the blank line has arrived, just `raw` is filled: the status stays 0 and the head empty,
  // so a half-received answer can be parsed too.
  if (headEnd == std::string::npos || !response.raw.starts_with("HTTP/1.")) return response;
  response.head = response.raw.substr(0, headEnd + 4);
  response.body = response.raw.substr(headEnd + 4);
  std::size_t space = response.head.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8, so atoi starts at 9 and stops after "200". With no
  // space, npos + 1 wraps to 0 and the text "HTTP" gives status 0.
  response.status = std::atoi(response.head.c_str() + space + 1);
  return response;
}

}  // namespace

void SetPublishedEditorVersion(const char* version) {
  sPublishedEditorVersion = version;
}

Display MakeTestDisplay(std::string name, uint32_t screenNumber) {
  auto screen = std::make_shared<NativeScreen>(nullptr, std::move(name), screenNumber, screenNumber);
  return Display(screen.get());
}

// ----- ScriptedWebServerDelegate

ScriptedWebServerDelegate::ScriptedWebServerDelegate() : _config(MakeDefaultConfig()) {}

void ScriptedWebServerDelegate::SetServer(WebServer* serverQ) {
  std::lock_guard lock(_mutex);
  _serverQ = serverQ;
}

Config ScriptedWebServerDelegate::GetConfig() {
  std::lock_guard lock(_mutex);
  return _config;
}

void ScriptedWebServerDelegate::SetConfig(const Config& config) {
  std::lock_guard lock(_mutex);
  _config = config;
}

void ScriptedWebServerDelegate::SetStreamingStatus(StreamingStatus status) {
  {
    // The inner block ends before Changed(), which locks the same non-recursive mutex; calling it
    // with the lock held would deadlock.
    std::lock_guard lock(_mutex);
    _streamingStatus = status;
  }
  Changed();
}

void ScriptedWebServerDelegate::SetPluginStatus(PluginStatus status) {
  {
    std::lock_guard lock(_mutex);
    _pluginStatus = status;
  }
  Changed();
}

void ScriptedWebServerDelegate::SetDevicesAndDisplays(std::vector<AudioOutputDevice> devices,
                                                      std::vector<Display> displays) {
  {
    std::lock_guard lock(_mutex);
    _devices = std::move(devices);
    _displays = std::move(displays);
  }
  Changed();
}

// The alert waits in its queue until the next WebServer_BgFillCombined takes it; `_mutex` plays no
// part here.
void ScriptedWebServerDelegate::QueueAlert(std::string title, std::string message) {
  _alerts.Push(ReportableAlert{std::move(title), std::move(message)});
}

void ScriptedWebServerDelegate::SetUserStreamingScript(std::function<void(bool on)> script) {
  std::lock_guard lock(_mutex);
  _userStreamingScript = std::move(script);
}

void ScriptedWebServerDelegate::SetCallHook(std::function<void(std::string_view operation)> hook) {
  std::lock_guard lock(_mutex);
  _callHook = std::move(hook);
}

std::vector<bool> ScriptedWebServerDelegate::UserStreamingRequests() {
  std::lock_guard lock(_mutex);
  return _userStreamingRequests;
}

std::vector<OpenUrlRequestKind> ScriptedWebServerDelegate::OpenUrlRequests() {
  std::lock_guard lock(_mutex);
  return _openUrlRequests;
}

int ScriptedWebServerDelegate::CallCount(std::string_view operation) {
  std::lock_guard lock(_mutex);
  // The map's transparent comparison finds a string_view without building a string, and looking up
  // an operation that was not called adds no entry.
  auto found = _callCounts.find(operation);
  return found == _callCounts.end() ? 0 : found->second;
}

void ScriptedWebServerDelegate::WebServer_BgFillConfig(Config* config) {
  RecordCall("WebServer_BgFillConfig");
  std::lock_guard lock(_mutex);
  *config = _config;
}

void ScriptedWebServerDelegate::WebServer_BgFillCombined(
    Config* config, PluginStatus* pluginStatus, StreamingStatus* streamingStatus,
    std::vector<AudioOutputDevice>* audioOutputDevices, std::vector<Display>* displays,
    std::string* versionString, std::string* osVersionString, std::string* hostVersionString,
    std::vector<ReportableAlert>* alerts) {
  // Comes before anything is read, so a hook that throws leaves the outputs untouched and the
  // alerts queued for a later document.
  RecordCall("WebServer_BgFillCombined");
  {
    // One lock around the copies keeps a document from showing new devices beside old displays.
    // The versions are constants: the host version stays "24.2" even after
    // SetPublishedEditorVersion.
    std::lock_guard lock(_mutex);
    *config = _config;
    *pluginStatus = _pluginStatus;
    *streamingStatus = _streamingStatus;
    *audioOutputDevices = _devices;
    *displays = _displays;
    *versionString = "1.1.9";
    *osVersionString = "6.1.0";
    *hostVersionString = "24.2";
  }
  *alerts = _alerts.TakeAll();
}

bool ScriptedWebServerDelegate::WebServer_BgSetConfig(Config* config) {
  RecordCall("WebServer_BgSetConfig");
  // The repair works on the caller's record, so the server gets back the same values that are
  // stored here.
  bool repaired = FixConfig(config);
  std::lock_guard lock(_mutex);
  _config = *config;
  return repaired;
}

void ScriptedWebServerDelegate::WebServer_BgSetUserStreaming(bool on) {
  RecordCall("WebServer_BgSetUserStreaming");
  std::function<void(bool)> script;
  {
    std::lock_guard lock(_mutex);
    _userStreamingRequests.push_back(on);
    // Copied out so that it can run without the lock: a script may call SetStreamingStatus, which
    // takes `_mutex`. The request is recorded first, so the script already finds it in the list.
    script = _userStreamingScript;
  }
  if (script) script(on);
}

void ScriptedWebServerDelegate::WebServer_BgHandlePanelStartedWatchingCombined() {
  RecordCall("WebServer_BgHandlePanelStartedWatchingCombined");
}

void ScriptedWebServerDelegate::WebServer_BgHandlePanelStoppedWatchingCombined() {
  RecordCall("WebServer_BgHandlePanelStoppedWatchingCombined");
}

void ScriptedWebServerDelegate::WebServer_BgHandleOpenUrlRequest(OpenUrlRequestKind kind) {
  RecordCall("WebServer_BgHandleOpenUrlRequest");
  std::lock_guard lock(_mutex);
  _openUrlRequests.push_back(kind);
}

void ScriptedWebServerDelegate::RecordCall(std::string_view operation) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(_mutex);
    // Counted before the hook runs, so a call whose hook throws or sleeps is already in CallCount.
    ++_callCounts[std::string(operation)];
    hook = _callHook;
  }
  if (hook) hook(operation);
}

void ScriptedWebServerDelegate::Changed() {
  WebServer* serverQ = nullptr;
  {
    std::lock_guard lock(_mutex);
    serverQ = _serverQ;
  }
  if (serverQ) serverQ->HandleCombinedChanged();
}

// ----- raw HTTP

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  // Starts at the end of the status line, which is thereby skipped. In each round `lineStart`
  // first points at the line break before a header; the blank line at the end gives an empty line
  // without a colon, after which the loop stops.
  std::size_t lineStart = head.find("\r\n");
  while (lineStart != std::string::npos && lineStart + 2 < head.size()) {
    lineStart += 2;
    std::size_t lineEnd = head.find("\r\n", lineStart);
    std::string_view line(head.data() + lineStart, lineEnd - lineStart);
    std::size_t colon = line.find(':');
    // The length test comes first, so asking for "Content" does not match "Content-Length". Header
    // names are compared without regard to case, and the explicit length is needed because the
    // views are not NUL-terminated.
    if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      return std::string(value);
    }
    lineStart = lineEnd;
  }
  return std::nullopt;
}

HttpResponse SendRawRequest(int port, std::string_view request) {
  int fd = ConnectToLoopback(port);
  SendAll(fd, request);
  std::string raw;
  // One deadline for the whole answer: a server that sends a byte now and then cannot stretch it.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  bool timedOut = false;
  // Until the server closes, or until the body that the header announces is complete (a server
  // that refused a body it did not read may wait for the client to close first).
  while (ReadSome(fd, &raw, deadline, &timedOut) && !timedOut) {
    HttpResponse partial = ParseResponse(raw);
    std::optional<std::string> length = partial.Header("Content-Length");
    // With "Content-Length: 0" this holds as soon as the head is complete. An answer without that
    // header is read until the server closes or the time is up.
    if (length && partial.body.size() >= std::stoul(*length)) break;
  }
  ::close(fd);
  return ParseResponse(std::move(raw));
}

HttpResponse SendPanelRequest(int port, std::string_view method, std::string_view target, std::string_view body,
                              const std::map<std::string, std::string>& extraHeaders) {
  std::map<std::string, std::string> headers = {
      {"Host", "127.0.0.1:" + std::to_string(port)},
      {"X-Tamsel-Panel", "1"},
  };
  // Just a POST declares its body. A body passed with a GET is still sent, but without a length.
  if (method == "POST") headers["Content-Length"] = std::to_string(body.size());
  // Applied after the defaults, so a test can replace any of them, the computed Content-Length
  // included.
  for (const auto& [name, value] : extraHeaders) headers[name] = value;
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) {
    if (value != "-") request += name + ": " + value + "\r\n";
  }
  request += "\r\n";
  request += body;
  return SendRawRequest(port, request);
}

// ----- RawConnection

RawConnection::RawConnection(int port) : _fd(ConnectToLoopback(port)) {}

RawConnection::~RawConnection() {
  if (_fd >= 0) ::close(_fd);
}

// True means that the kernel took the bytes, not that the server has read them.
bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<HttpResponse> RawConnection::ReadUntilClosed(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  std::string raw;
  bool timedOut = false;
  while (ReadSome(_fd, &raw, deadline, &timedOut)) {
    // Drops what was read so far, so a second call after a time-out would miss the beginning of
    // the answer.
    if (timedOut) return std::nullopt;
  }
  return ParseResponse(std::move(raw));
}

int RawConnection::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// ----- WatchConnection

WatchConnection::WatchConnection(int port) : _fd(ConnectToLoopback(port)) {
  std::string host = "127.0.0.1:" + std::to_string(port);
  SendAll(_fd, "GET /watch-combined HTTP/1.1\r\nHost: " + host + "\r\nX-Tamsel-Panel: 1\r\n\r\n");
}

WatchConnection::~WatchConnection() {
  if (_fd >= 0) ::close(_fd);
}

// False means either "closed" or "time is up"; `_isServerClosed` tells which. Once it is set, the
// socket is not read again.
bool WatchConnection::Fill(Clock::time_point deadline) {
  if (_isServerClosed) return false;
  bool timedOut = false;
  if (!ReadSome(_fd, &_buffer, deadline, &timedOut)) {
    _isServerClosed = true;
    return false;
  }
  return !timedOut;
}

std::string WatchConnection::ReadHead(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t headEnd = _buffer.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::string head = _buffer.substr(0, headEnd + 4);
      // What came in the same read behind the head stays in the buffer for ReadLine.
      _buffer.erase(0, headEnd + 4);
      return head;
    }
    if (!Fill(deadline)) return {};
  }
}

std::optional<std::string> WatchConnection::ReadLine(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the socket is read, so lines that already arrived are still
    // handed out after the server has closed or with a timeout of 0.
    std::size_t lineEnd = _buffer.find("\r\n");
    if (lineEnd != std::string::npos) {
      std::string line = _buffer.substr(0, lineEnd);
      _buffer.erase(0, lineEnd + 2);
      return line;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

bool WatchConnection::WaitForServerClose(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (Fill(deadline)) {
  }
  return _isServerClosed;
}

void WatchConnection::Close() {
  ::shutdown(_fd, SHUT_WR);
}

void WatchConnection::Abort() {
  // Lingering switched on with a time of 0 makes close() discard unsent data and send a reset
  // instead of a FIN.
  linger immediately{1, 0};
  ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &immediately, sizeof(immediately));
  ::close(_fd);
  // Keeps the destructor from closing the number a second time, when it may already belong to
  // another socket.
  _fd = -1;
  _isServerClosed = true;
}

}  // namespace Tamsel::Testing
