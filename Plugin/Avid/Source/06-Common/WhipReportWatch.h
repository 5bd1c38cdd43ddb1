// Notices that a WHIP endpoint has gone away while the connection still looks up.
//
// A sending webrtcbin keeps its connection state "connected" when the endpoint disappears, so the
// sign that someone still receives is the RTCP the endpoint sends back. Endpoints report at their
// own pace: browsers and media servers about once a second, an endpoint with plain RFC 3550 timing
// every 2.5 to 7.5 s. The watch therefore learns the pace from the gaps it sees and calls the
// endpoint gone when it stays silent for twice the longest gap, but never sooner than kShortestLimit
// (about 5 s for an endpoint that reports often) and never later than kLongestLimit. Until one full
// gap has been seen it allows kUnlearnedLimit, long enough for the slowest standard pace.
//
// Plain value type; the caller serialises access.
#pragma once

#include <chrono>
#include <optional>

namespace Tamsel::Whip {

class ReportWatch {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kShortestLimit = std::chrono::seconds(5);
  static constexpr Clock::duration kUnlearnedLimit = std::chrono::seconds(10);
  static constexpr Clock::duration kLongestLimit = std::chrono::seconds(20);

  // The connection came up at `now`: silence is counted from here until the first report.
  void Start(Clock::time_point now);
  void HandleReport(Clock::time_point now);
  // Whether the endpoint has been silent for longer than the current limit.
  bool IsSilent(Clock::time_point now) const;
  Clock::duration Limit() const;

 private:
  std::optional<Clock::time_point> _started;
  std::optional<Clock::time_point> _lastReport;
  std::optional<Clock::duration> _longestGap;
};

}  // namespace Tamsel::Whip
