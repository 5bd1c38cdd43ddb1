// Reading the X11 CLIPBOARD selection as text.
#pragma once

#include <chrono>
#include <string>

namespace Tamsel {

// The clipboard's text as UTF-8, asked of its owner over a connection of its own to the display
// named by the environment. Empty without a display, when nobody owns the clipboard or it holds no
// text, and when the owner has not delivered all of it within `timeout`. X errors are answers,
// never the end of the process. Blocks the calling thread (the main queue) for at most `timeout`.
std::string MainQueue_ReadX11ClipboardText(std::chrono::milliseconds timeout);

}  // namespace Tamsel
