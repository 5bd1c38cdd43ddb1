// The control server: the plug-in's local HTTP interface on 127.0.0.1:62015. It serves the panel
// page from the bundle ("/panel/…") and a small JSON API through which the page reads the plug-in's
// state, changes the settings, starts and stops streaming, reads the pasteboard and asks for a few
// web pages to be opened. "/watch-combined" keeps a request open and writes one document per
// change the hub reports, so the page never polls.
//
// The server keeps no plug-in state of its own: every request goes to the hub through
// WebServerDelegate, on one of civetweb's fifteen worker threads.
//
// Only the panel page may talk to it: a request whose Host is not this server's loopback address
// gets 403, and so does an API request without the header "X-Tamsel-Panel: 1", which a page of
// another web site cannot send without the server's consent (it never gives it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "06-Common/ReportableAlert.h"
#include "Settings/StreamingStatus.h"

namespace Tamsel {

struct AudioOutputDevice;
struct Config;
class Display;
struct PluginStatus;

inline constexpr int kWebServerPort = 62015;

// The pages that the panel may ask the hub to open in the user's browser.
enum class OpenUrlRequestKind : int {
  Dashboard = 0,
  Support = 1,
  UpdateDownload = 2,
};

// Implemented by the hub. Every call comes on a server worker thread, with none of the server's
// locks held.
class WebServerDelegate {
 public:
  virtual ~WebServerDelegate() = default;

  virtual void WebServer_BgFillConfig(Config* config) = 0;
  // Everything the combined document shows. The alert queue is handed over and emptied, so each
  // alert reaches exactly one document.
  virtual void WebServer_BgFillCombined(Config* config, PluginStatus* pluginStatus,
                                        StreamingStatus* streamingStatus,
                                        std::vector<AudioOutputDevice>* audioOutputDevices,
                                        std::vector<Display>* displays, std::string* versionString,
                                        std::string* osVersionString, std::string* hostVersionString,
                                        std::vector<ReportableAlert>* alerts) = 0;
  // Stores and applies the record, which the hub may repair in place; returns whether it did.
  virtual bool WebServer_BgSetConfig(Config* config) = 0;
  virtual void WebServer_BgSetUserStreaming(bool on) = 0;
  // A "/watch-combined" request began or ended; every start is followed by exactly one stop.
  virtual void WebServer_BgHandlePanelStartedWatchingCombined() = 0;
  virtual void WebServer_BgHandlePanelStoppedWatchingCombined() = 0;
  virtual void WebServer_BgHandleOpenUrlRequest(OpenUrlRequestKind kind) = 0;
};

class WebServer {
 public:
  WebServer() = default;
  virtual ~WebServer() = default;
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // The port the server listens on; 0 when it did not start.
  virtual int GetPortQz() = 0;
  // Something the panel shows changed: every open watch request sends a fresh document. Callable
  // from any thread, also with the hub's locks held.
  virtual void HandleCombinedChanged() = 0;
};

// Starts the server on 127.0.0.1:`port`, serving files from the bundle's
// "Contents/Resources/WebRoot". When the port is taken the server does not start and the plug-in
// runs without it. `delegate` must outlive the server. Only tests pass another port (0 picks a free
// one); the Host check follows the port in use.
//
// Destruction, when the editor does not show plug-in panels itself, first sends every open watch
// request a last document with "quit": true and gives it one second to go out; then it stops the
// server, which waits for every request still running.
std::unique_ptr<WebServer> CreateWebServerUp(WebServerDelegate* delegate, int port = kWebServerPort);

}  // namespace Tamsel
