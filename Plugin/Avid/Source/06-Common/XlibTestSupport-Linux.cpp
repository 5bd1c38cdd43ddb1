/*
 * Counts the errors Xlib reports to a handler set the way a host would, in one process-wide atomic
 * that nothing here resets.
 */
#include "06-Common/XlibTestSupport-Linux.h"

#include <X11/Xlib.h>

#include <atomic>

namespace Tamsel::Testing {
namespace {

std::atomic<int> sHostXErrorCount{0};

int CountHostXError(::Display* /*display*/, XErrorEvent* /*event*/) {
  ++sHostXErrorCount;
  return 0;
}

}  // namespace

void SetCountingHostXErrorHandler() { XSetErrorHandler(&CountHostXError); }

int GetHostXErrorCount() { return sHostXErrorCount.load(); }

}  // namespace Tamsel::Testing
