#include "06-Common/XlibErrorHandler-Linux.h"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "01-Base1/DebugLog.h"

// Xlib's default handler, which prints the error and ends the process. Declared in Xlib's internal
// header, whose min and max macros break the standard library's headers.
extern "C" int _XDefaultError(Display* display, XErrorEvent* event);

namespace Tamsel {
namespace {

using namespace std::chrono_literals;

// A view that goes away while the sink draws into it fails a few requests with every picture: the
// log gets the first error, then at most one line in this time, which says how many it left out.
constexpr auto kXErrorLogInterval = 1s;

// The handler that was in place before ours, when the host had set one of its own. Xlib's default
// is never kept, since it ends the process.
std::atomic<XErrorHandler> sHostXErrorHandlerQ{nullptr};

std::mutex sXErrorLogMutex;
std::optional<std::chrono::steady_clock::time_point> sLastXErrorLineTimeQ;  // guarded by sXErrorLogMutex
uint64_t sXErrorsLeftOut = 0;                                                // guarded by sXErrorLogMutex

void LogXError(::Display* display, const XErrorEvent& event) {
  auto now = std::chrono::steady_clock::now();
  uint64_t leftOut = 0;
  {
    std::lock_guard lock(sXErrorLogMutex);
    if (sLastXErrorLineTimeQ && now - *sLastXErrorLineTimeQ < kXErrorLogInterval) {
      ++sXErrorsLeftOut;
      return;
    }
    sLastXErrorLineTimeQ = now;
    leftOut = std::exchange(sXErrorsLeftOut, 0);
  }
  char text[256] = {};
  XGetErrorText(display, event.error_code, text, sizeof text);
  DebugLog("Tamsel::StaticHandleXError: X error {} ({}) of request {}.{} on resource 0x{:x}; the request "
           "failed ({} more errors since the last line)",
           text, event.error_code, event.request_code, event.minor_code, event.resourceid, leftOut);
}

// Called by Xlib on the thread whose request failed, without the connection's lock.
int StaticHandleXError(::Display* display, XErrorEvent* event) noexcept {
  LogXError(display, *event);
  if (XErrorHandler hostHandler = sHostXErrorHandlerQ.load()) hostHandler(display, event);
  // Xlib ignores the result.
  return 0;
}

}  // namespace

void InstallXlibErrorHandlerOnce() {
  static std::once_flag sInstalled;
  std::call_once(sInstalled, [] {
    XErrorHandler previous = XSetErrorHandler(&StaticHandleXError);
    if (previous != &_XDefaultError) sHostXErrorHandlerQ.store(previous);
  });
}

}  // namespace Tamsel
