// nginx with its RTMP module on 127.0.0.1, started by a test with a configuration of its own.
//
//   rtmp://127.0.0.1:<port>/live/<key>     accepts a publisher and records it to <key>.flv
//   rtmp://127.0.0.1:<port>/denied/<key>   refuses every publisher
#pragma once

#include <memory>
#include <string>

#include "Support/ChildProcess.h"

namespace Tamsel::Testing {

class NginxRtmpServer {
 public:
  // Whether nginx and the RTMP module are installed.
  static bool IsAvailable();

  // Starts nginx on a free port and waits (bounded) until it accepts connections. Throws
  // std::runtime_error when it does not come up.
  NginxRtmpServer();
  ~NginxRtmpServer();
  NginxRtmpServer(const NginxRtmpServer&) = delete;
  NginxRtmpServer& operator=(const NginxRtmpServer&) = delete;

  int Port() const { return _port; }
  std::string LiveUrl(const std::string& key) const;
  std::string DeniedUrl(const std::string& key) const;
  // Where a stream published to LiveUrl(key) is recorded.
  std::string RecordedFilePath(const std::string& key) const;
  // nginx's error log, for failure messages.
  std::string ReadErrorLog() const;

  void Kill() { _process->Kill(); }

 private:
  std::string _folder;
  int _port = 0;
  std::unique_ptr<ChildProcess> _process;
};

}  // namespace Tamsel::Testing
