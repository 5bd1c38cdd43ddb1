// Xlib for the tests, apart from their sources: Xlib's macros (None, Status, Bool) clash with
// GoogleTest's names.
#pragma once

namespace Tamsel::Testing {

// Sets an Xlib error handler as a host may set one of its own: it counts the errors it gets.
void SetCountingHostXErrorHandler();
int GetHostXErrorCount();

}  // namespace Tamsel::Testing
