// What the control server's tests share: a scripted hub, a raw HTTP client that shows the exact
// bytes of every answer, a watch-stream reader, and the editor version that the test program
// publishes as the host would.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "04-Monitors/AudioOutputDevice.h"
#include "04-Monitors/Display-Avid-Linux.h"
#include "06-Common/ReportableAlert.h"
#include "06-Common/WebServer.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "Settings/Config.h"

namespace Tamsel::Testing {

// The editor version that this test program publishes (it is linked with ENABLE_EXPORTS). From
// 23.8 on the editor shows plug-in panels itself and the server sends no "quit" document.
void SetPublishedEditorVersion(const char* version);

// A display named `name` whose uid is `screenNumber` in decimal, on a screen of its own.
Display MakeTestDisplay(std::string name, uint32_t screenNumber);
inline constexpr const char* kEditorVersionWithInProcessPanels = "24.2";
inline constexpr const char* kEditorVersionWithoutInProcessPanels = "22.12";

// Plays the hub: keeps a state that the tests set, records every call, and repairs settings as the
// hub does. Thread-safe; server threads call it while the test thread reads it.
class ScriptedWebServerDelegate : public WebServerDelegate {
 public:
  ScriptedWebServerDelegate();

  // The server to tell about changes that the script makes.
  void SetServer(WebServer* serverQ);

  // State the documents show. Every setter but SetConfig reports a change to the server.
  Config GetConfig();
  void SetConfig(const Config& config);
  void SetStreamingStatus(StreamingStatus status);
  void SetPluginStatus(PluginStatus status);
  void SetDevicesAndDisplays(std::vector<AudioOutputDevice> devices, std::vector<Display> displays);
  // Queues an alert as the hub does, without waking anybody.
  void QueueAlert(std::string title, std::string message);

  // Called on the server thread after a start or stop request was recorded.
  void SetUserStreamingScript(std::function<void(bool on)> script);
  // Called on the server thread at the start of every delegate operation, with its name
  // ("WebServer_BgFillCombined", …), before the operation reads or records anything.
  void SetCallHook(std::function<void(std::string_view operation)> hook);

  // What the server asked for so far: how often it called an operation ("WebServer_BgSetConfig",
  // …), and the arguments of the two that take any.
  int CallCount(std::string_view operation);
  std::vector<bool> UserStreamingRequests();
  std::vector<OpenUrlRequestKind> OpenUrlRequests();

  void WebServer_BgFillConfig(Config* config) override;
  void WebServer_BgFillCombined(Config* config, PluginStatus* pluginStatus, StreamingStatus* streamingStatus,
                                std::vector<AudioOutputDevice>* audioOutputDevices,
                                std::vector<Display>* displays, std::string* versionString,
                                std::string* osVersionString, std::string* hostVersionString,
                                std::vector<ReportableAlert>* alerts) override;
  bool WebServer_BgSetConfig(Config* config) override;
  void WebServer_BgSetUserStreaming(bool on) override;
  void WebServer_BgHandlePanelStartedWatchingCombined() override;
  void WebServer_BgHandlePanelStoppedWatchingCombined() override;
  void WebServer_BgHandleOpenUrlRequest(OpenUrlRequestKind kind) override;

 private:
  // Tells the server, as the hub does after a change the panel shows.
  void Changed();
  // Counts the call and runs the hook.
  void RecordCall(std::string_view operation);

  std::mutex _mutex;
  WebServer* _serverQ = nullptr;
  Config _config;
  PluginStatus _pluginStatus{true, true};
  StreamingStatus _streamingStatus = StreamingStatus::NotStreaming;
  std::vector<AudioOutputDevice> _devices;
  std::vector<Display> _displays;
  ReportableAlertQueue _alerts;
  std::function<void(bool)> _userStreamingScript;
  std::function<void(std::string_view)> _callHook;
  std::vector<bool> _userStreamingRequests;
  std::vector<OpenUrlRequestKind> _openUrlRequests;
  std::map<std::string, int, std::less<>> _callCounts;
};

struct HttpResponse {
  std::string raw;   // every byte the server sent
  int status = 0;    // 0 when nothing parseable came
  std::string head;  // status line and headers, up to and including the blank line
  std::string body;
  std::optional<std::string> Header(std::string_view name) const;
};

// Connects to 127.0.0.1:`port`, sends `request` as it stands and reads until the server closes the
// connection (at most 10 s).
HttpResponse SendRawRequest(int port, std::string_view request);

// A well-formed request from the panel page: Host and "X-Tamsel-Panel: 1" are added unless
// `extraHeaders` names them ("Name: value\r\n" lines; a value of "-" leaves the header out).
HttpResponse SendPanelRequest(int port, std::string_view method, std::string_view target,
                              std::string_view body = {},
                              const std::map<std::string, std::string>& extraHeaders = {});

// A client connection that sends what it is told, when it is told: a slow or stalled client.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends `bytes`; false once the server has closed or reset the connection. May run on another
  // thread than ReadUntilClosed.
  bool Send(std::string_view bytes);
  // Everything the server sent until it closed the connection (a reset counts as closing); none
  // when it has not closed it within `timeout`.
  std::optional<HttpResponse> ReadUntilClosed(std::chrono::milliseconds timeout);
  // The client's own port: the server names the connection by it.
  int LocalPort() const;

 private:
  int _fd = -1;
};

// One "/watch-combined" request, read line by line.
class WatchConnection {
 public:
  explicit WatchConnection(int port);
  ~WatchConnection();
  WatchConnection(const WatchConnection&) = delete;
  WatchConnection& operator=(const WatchConnection&) = delete;

  // The response header, once it has arrived (empty when it did not within `timeout`).
  std::string ReadHead(std::chrono::milliseconds timeout);
  // The next document line without its "\r\n"; none when the server closed the connection or
  // nothing came within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Whether the server closed the connection within `timeout` (data still sent is read and
  // collected in Unread()).
  bool WaitForServerClose(std::chrono::milliseconds timeout);
  // Ends the client's side normally, as a panel that goes away does: a FIN (the socket stays open
  // for reading what the server still sends).
  void Close();
  // Ends the connection with a reset, as the system of a client that crashed does.
  void Abort();
  const std::string& Unread() const { return _buffer; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int _fd = -1;
  bool _isServerClosed = false;
  std::string _buffer;
};

}  // namespace Tamsel::Testing
