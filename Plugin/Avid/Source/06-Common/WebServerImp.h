// The control server's implementation, split by concern: WebServer.cpp (life cycle, routing and the
// short requests), WebServer-Watch.cpp (the "/watch-combined" stream).
//
// Lock order: the hub's locks, then `_combinedMutex`. The server never calls the hub with
// `_combinedMutex` held, so the hub may call HandleCombinedChanged at any time from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "06-Common/CivetwebRequestTimeLimit-Linux.h"
#include "06-Common/WebServer.h"

struct mg_connection;
struct mg_context;

namespace Tamsel {

struct CombinedValues;

class WebServerImp : public virtual WebServer {
 public:
  WebServerImp(WebServerDelegate* delegate, int port);
  ~WebServerImp() override;

  int GetPortQz() override;
  void HandleCombinedChanged() override;

 private:
  using Clock = std::chrono::steady_clock;

  // civetweb's init_connection and connection_close callbacks: the time a request may take.
  static int StaticHandleInitConnection(const mg_connection* connection, void** connectionData);
  static void StaticHandleConnectionClose(const mg_connection* connection);
  // civetweb's begin_request callback, on a worker thread. Nothing thrown leaves it.
  static int StaticBgHandleBeginRequest(mg_connection* connection);
  // Returns the status answered, or 0 to let civetweb serve a panel file.
  int BgHandleBeginRequest(mg_connection* connection);
  bool IsAllowedHost(const mg_connection* connection) const;

  // Reads the body of a request whose route ignores it, then ends its time limit.
  void BgDropRequestBody(mg_connection* connection);
  // The body of a POST, then ends its time limit; none when it is declared too long, cannot be
  // read, or was cut short by the request's time.
  std::optional<std::string> BgReadPostRequestBodyQ(mg_connection* connection);

  int BgHandleGetCombined(mg_connection* connection);
  int BgHandleGetPasteboard(mg_connection* connection);
  int BgHandleSetConfig(mg_connection* connection);
  int BgHandleSetUserStreaming(mg_connection* connection, bool on);
  int BgHandleOpenUrlRequest(mg_connection* connection, OpenUrlRequestKind kind);
  CombinedValues BgFillCombinedValues();

  // The watch stream (WebServer-Watch.cpp).
  int BgHandleWatchCombined(mg_connection* connection);
  void BgRunWatchLoop(mg_connection* connection, int64_t seen);
  int64_t ReadCombinedChangeCount();
  // Sends every open watch its last document, with "quit": true.
  void RequestQuit();

  WebServerDelegate* const _delegate;
  // Made before the server starts and destroyed after it stopped: civetweb calls it throughout.
  const std::unique_ptr<CivetwebRequestTimeLimit> _requestTimeLimit;
  mg_context* _server = nullptr;
  // Atomic: civetweb's threads may take a request before the constructor has read the port.
  std::atomic<int> _port = 0;
  const bool _hostSupportsInProcessPanels;

  // `_combinedMutex` guards `_isQuitRequested` and the two members below it.
  bool _isQuitRequested = false;
  std::mutex _combinedMutex;
  std::condition_variable _combinedChangedCondition;
  int64_t _combinedChangeCount = 0;
};

}  // namespace Tamsel
