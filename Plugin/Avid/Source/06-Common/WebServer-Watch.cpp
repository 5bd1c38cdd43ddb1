// "/watch-combined": one open response per watching panel, a combined document per change.
//
//   header ─► started ─► [wait up to 1 s for a change ─► document | probe] … ─► stopped
//
// The request ends at the 300-second limit, when the probe finds the client gone or the server
// stopping, or when a document cannot be written; the stopped report follows in every case.
// Changes that come while a document is being built go out with the next one.
#include "06-Common/WebServerImp.h"

#include <civetweb.h>

#include <string>
#include <string_view>

#include "06-Common/CivetwebConnectionProbe-Linux.h"
#include "06-Common/WebServerDocuments.h"

namespace Tamsel {
namespace {

constexpr auto kWatchLimit = std::chrono::seconds(300);
// How often a watch with nothing to send looks whether its client is still there.
constexpr auto kWatchSlice = std::chrono::seconds(1);

// No Content-Length: the documents follow one another until the connection closes.
constexpr std::string_view kWatchResponseHeader =
    "HTTP/1.1 200 OK\r\n"
    "Connection: Keep-Alive\r\n"
    "Keep-Alive: timeout=120\r\n"
    "Content-Type: application/json\r\n"
    "\r\n";

}  // namespace

int WebServerImp::BgHandleWatchCombined(mg_connection* connection) {
  // The count is taken before the header goes out: the page reads "/get-combined" once the header
  // has arrived, so every change from here on reaches it, in that answer or in a document.
  int64_t seen = ReadCombinedChangeCount();
  mg_write(connection, kWatchResponseHeader.data(), kWatchResponseHeader.size());
  _delegate->WebServer_BgHandlePanelStartedWatchingCombined();
  try {
    BgRunWatchLoop(connection, seen);
  } catch (...) {
    _delegate->WebServer_BgHandlePanelStoppedWatchingCombined();
    throw;
  }
  _delegate->WebServer_BgHandlePanelStoppedWatchingCombined();
  return 200;
}

void WebServerImp::BgRunWatchLoop(mg_connection* connection, int64_t seen) {
  const Clock::time_point deadline = Clock::now() + kWatchLimit;
  for (;;) {
    int64_t current = 0;
    bool isQuitRequested = false;
    {
      std::unique_lock lock(_combinedMutex);
      Clock::time_point sliceStart = Clock::now();
      if (sliceStart >= deadline) return;
      _combinedChangedCondition.wait_until(lock, sliceStart + kWatchSlice,
                                           [&] { return _combinedChangeCount > seen; });
      current = _combinedChangeCount;
      isQuitRequested = _isQuitRequested;
    }
    if (current == seen) {
      if (!mg_tamsel_is_connection_alive(connection)) return;
      continue;
    }
    std::string line = MakeCombinedDocumentText(BgFillCombinedValues(), isQuitRequested) + "\r\n";
    if (mg_write(connection, line.data(), line.size()) < 1) return;
    seen = current;
  }
}

int64_t WebServerImp::ReadCombinedChangeCount() {
  std::lock_guard lock(_combinedMutex);
  return _combinedChangeCount;
}

void WebServerImp::RequestQuit() {
  std::lock_guard lock(_combinedMutex);
  _isQuitRequested = true;
  ++_combinedChangeCount;
  _combinedChangedCondition.notify_all();
}

}  // namespace Tamsel
