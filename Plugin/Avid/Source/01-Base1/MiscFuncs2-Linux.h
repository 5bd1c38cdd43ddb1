// Desktop helpers: thread names, and (with the main queue) alerts, delayed calls, the pasteboard,
// the browser, the panel application and the plug-in bundle.
#pragma once

#include <functional>

namespace Tamsel {

// Runs `function` on the main queue once `delaySeconds` have passed (never earlier) and returns at
// once. It runs even if whoever queued it is gone by then: callers that must not be called back
// after their end guard the function themselves.
void DoAfterDelay(double delaySeconds, std::function<void()> function);

// Names the calling thread. The kernel keeps at most 15 bytes of a name, so the system sees the
// name cut to that length (never inside a UTF-8 character); the full name goes into the log in a
// line that carries this thread's id, which ties the id in every later line to the full name.
void SetThreadName(const char* name);

}  // namespace Tamsel
