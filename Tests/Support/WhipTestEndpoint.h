// Starts the WHIP test endpoint (a process of its own, see WhipTestEndpointMain.cpp) on a free
// loopback port, reads what it has received, and stops it by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Tamsel::Testing {

class WhipTestEndpoint {
 public:
  struct Options {
    bool refuse = false;            // answer every offer with 403
    int answerDelayMs = 0;          // hold every answer back this long
    int deleteDelayMs = 0;          // hold every DELETE back this long
    int vanishAfterPictures = 0;    // tear a session down silently after this many pictures
    bool absoluteLocation = false;  // give the resource as an absolute URL
    std::string spoilAnswer;        // "empty", "ice-password" or "fingerprint": a wrong answer
    // Records the first session's first video and its audio, as they came, to this Matroska file;
    // complete once the session has ended (its DELETE answered, or the endpoint stopped).
    std::string recordPath;
  };
  struct VideoStream {
    int mline = 0;
    int pictures = 0;
    int width = 0;  // the size of the latest decoded picture
    int height = 0;
    int64_t rtpBytes = 0;  // RTP packets received, headers included
    int firstWidth = 0;  // the size of the first decoded picture
    int firstHeight = 0;
  };
  struct Session {
    bool connected = false;
    // An RTP packet of a video stream came in (before the receiver's jitter buffers, which hold a
    // stream's first packet for their latency, 200 ms at webrtcbin's defaults).
    bool videoArrived = false;
    bool vanished = false;
    bool deleted = false;
    double audioSeconds = 0;
    int64_t audioRtpBytes = 0;
    std::vector<VideoStream> video;  // in media-section order
  };
  struct Stats {
    int posts = 0;
    int deletesReceived = 0;
    int deletesAnswered = 0;
    std::vector<Session> sessions;
  };

  // Starts the endpoint and waits until it listens. Throws std::runtime_error when it cannot.
  explicit WhipTestEndpoint(const Options& options);
  WhipTestEndpoint() : WhipTestEndpoint(Options{}) {}
  ~WhipTestEndpoint();  // Stop()
  WhipTestEndpoint(const WhipTestEndpoint&) = delete;
  WhipTestEndpoint& operator=(const WhipTestEndpoint&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`; offers go to any path under "/whip/".
  std::string Url(const std::string& path = "/whip/publish") const;
  pid_t Pid() const { return _pid; }

  Stats GetStats() const;
  // Reads the statistics until `done` accepts them or `timeout` passes; returns the last ones.
  Stats WaitFor(const std::function<bool(const Stats&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // SIGTERM, a bounded wait, then SIGKILL; reaps the process. Idempotent.
  void Stop();

 private:
  pid_t _pid = -1;
  int _port = 0;
};

}  // namespace Tamsel::Testing
