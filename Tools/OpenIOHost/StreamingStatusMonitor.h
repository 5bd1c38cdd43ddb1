// The plug-in's streaming status, as its panel reads it: the control server's combined document,
// asked for once a second on a thread of its own. The server hands each queued alert to exactly
// one reader, so the alerts this reader receives are passed on rather than lost.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Tamsel::OpenIOHost {

class StreamingStatusMonitor {
 public:
  virtual ~StreamingStatusMonitor() = default;  // stops asking, within a second
  // "NotStreaming", "StartingUp" or "Streaming"; "Unknown" until the server answered.
  virtual std::string StatusText() const = 0;
};

using AlertHandler = std::function<void(const std::string& title, const std::string& message)>;

// `alertHandler` is called on the monitor's thread.
std::unique_ptr<StreamingStatusMonitor> CreateStreamingStatusMonitorUp(AlertHandler alertHandler);

}  // namespace Tamsel::OpenIOHost
