// Desktop helpers: thread names, and (with the main queue) alerts, delayed calls, the pasteboard,
// the browser, the panel application and the plug-in bundle.
#pragma once

namespace Tamsel {

// Names the calling thread. The kernel keeps at most 15 bytes of a name, so the system sees the
// name cut to that length (never inside a UTF-8 character); the full name goes into the log in a
// line that carries this thread's id, which ties the id in every later line to the full name.
void SetThreadName(const char* name);

}  // namespace Tamsel
