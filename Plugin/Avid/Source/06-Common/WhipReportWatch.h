// Notices that a WHIP endpoint has gone away while the connection still looks up.
//
// A sending webrtcbin keeps its connection state "connected" when the endpoint disappears, so the
// sign that someone still receives is the RTCP the endpoint sends back. Endpoints report at their
// own pace, and a live one must never be taken for gone: browsers and media servers report about
// once a second, an endpoint with RFC 3550's default timing (GStreamer's among them) at randomised
// intervals of up to about 6 s, longer when reports are lost on the way. The watch does not learn
// the pace, which the first gaps say nothing reliable about; it applies RFC 3550's own rule for
// timing out a member (section 6.3.5): five reporting intervals of the 5 s minimum without a
// packet. The silence is counted from the connection until the first report.
//
// Plain value type; the caller serialises access.
#pragma once

#include <chrono>
#include <optional>

namespace Tamsel::Whip {

class ReportWatch {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kSilenceLimit = std::chrono::seconds(25);

  // The connection came up at `now`: silence is counted from here until the first report.
  void Start(Clock::time_point now);
  void HandleReport(Clock::time_point now);
  // Whether the endpoint has been silent for longer than kSilenceLimit.
  bool IsSilent(Clock::time_point now) const;

 private:
  std::optional<Clock::time_point> _lastSignOfLife;
};

}  // namespace Tamsel::Whip
