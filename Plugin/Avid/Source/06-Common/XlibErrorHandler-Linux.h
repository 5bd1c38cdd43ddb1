// Xlib's protocol errors, for the one part of the plug-in that speaks Xlib: GStreamer's OpenGL sink
// of the video monitor, which opens Xlib connections of its own to the desktop's display.
//
//   InstallXlibErrorHandlerOnce();  // before the first sink is made
//
// Xlib's default answer to an error (a request on a window that no longer exists, for instance) is
// to print it and end the process: the editor's. The handler installed here logs the error and
// returns, so that only the request fails. It serves the whole process: a handler that the host
// had set before is kept and is still called with every error, after the error is logged, so the
// host's own handling stays as it was. Lost connections (Xlib's I/O errors) are left to Xlib.
#pragma once

namespace Tamsel {

// Installs the handler the first time it is called, whichever thread calls; later calls do nothing.
void InstallXlibErrorHandlerOnce();

}  // namespace Tamsel
