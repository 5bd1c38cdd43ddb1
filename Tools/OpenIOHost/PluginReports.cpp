#include "PluginReports.h"

#include <atomic>

namespace Tamsel::OpenIOHost {

namespace {

constexpr int kNoPortReported = -1;

std::atomic<int> sControlServerPort{kNoPortReported};
std::atomic<int> sStreamingStatus{0};

}  // namespace

std::optional<int> ReportedControlServerPortQ() {
  const int port = sControlServerPort.load();
  return port == kNoPortReported ? std::nullopt : std::optional<int>(port);
}

std::string ReportedStreamingStatusText() {
  switch (sStreamingStatus.load()) {
    case 0: return "NotStreaming";
    case 1: return "StartingUp";
    case 2: return "Streaming";
    default: return "Unknown";
  }
}

}  // namespace Tamsel::OpenIOHost

// The plug-in's reports, found by name in this program's dynamic symbol table. Each returns at
// once: the plug-in may hold its locks while it reports.
extern "C" __attribute__((visibility("default"))) void OpenIOHost_HandleControlServerPort(int port) {
  Tamsel::OpenIOHost::sControlServerPort.store(port < 0 ? 0 : port);
}

extern "C" __attribute__((visibility("default"))) void OpenIOHost_HandleStreamingStatus(int streamingStatusInt) {
  Tamsel::OpenIOHost::sStreamingStatus.store(streamingStatusInt);
}
