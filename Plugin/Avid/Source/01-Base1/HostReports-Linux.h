// What the plug-in tells the program it runs in, beyond what the editor's interfaces carry: the
// port of its control server and the stream's status. The editor asks for neither. Its stand-in,
// openio-host, shows them on its own output and learns them here rather than from the control
// server, whose documents hand each queued alert to one reader only: a program that read them
// beside the panel would take the panel's alerts.
//
// The host process takes the reports through C functions of the names below in its own executable,
// found with dlsym(RTLD_DEFAULT, …) as the editor's version is (MiscFuncs2-Linux.h); a host without
// them hears nothing. They are called on the plug-in's threads, also with the plug-in's locks held:
// each must return at once and must not call the plug-in.
#pragma once

namespace Tamsel {

// Once, when the plug-in has started its control server: the port it listens on, or 0 when it did
// not start (the port was taken, for one).
inline constexpr const char* kHostControlServerPortFunctionName = "OpenIOHost_HandleControlServerPort";
using HostControlServerPortFunction = void (*)(int port);

// At every change of the stream's status, as the panel's "streamingStatusInt" gives it: 0 not
// streaming, 1 starting up, 2 streaming. The plug-in starts not streaming.
inline constexpr const char* kHostStreamingStatusFunctionName = "OpenIOHost_HandleStreamingStatus";
using HostStreamingStatusFunction = void (*)(int streamingStatusInt);

void ReportControlServerPortToHost(int portQz);
void ReportStreamingStatusToHost(int streamingStatusInt);

}  // namespace Tamsel
