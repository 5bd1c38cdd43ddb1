// What the plug-in tells the program it runs in: whether its control server listens, and the
// stream's status. The plug-in finds two C functions that this program exports and calls them on
// its own threads; the program reads the last values whenever it likes.
//
// The status line learns the stream's status here, not from the control server as a panel does:
// the server hands each queued alert to the first document that asks, and a program that asked
// beside the panel would take the panel's alerts. The alerts themselves reach this program's
// output through the plug-in's log.
#pragma once

#include <optional>
#include <string>

namespace Tamsel::OpenIOHost {

// The control server's port as the plug-in reported it when it started: 0 when the server did not
// start; none before the report.
std::optional<int> ReportedControlServerPortQ();

// "NotStreaming", "StartingUp" or "Streaming", as last reported; "NotStreaming" before the first
// report, as a plug-in starts.
std::string ReportedStreamingStatusText();

}  // namespace Tamsel::OpenIOHost
