#include "06-Common/WhipReportWatch.h"

#include <algorithm>

namespace Tamsel::Whip {

void ReportWatch::Start(Clock::time_point now) {
  _started = now;
  _lastReport.reset();
  _longestGap.reset();
}

void ReportWatch::HandleReport(Clock::time_point now) {
  if (!_started) return;
  // The gap before the first report says nothing about the pace: RTCP's first interval is halved.
  if (_lastReport) _longestGap = std::max(_longestGap.value_or(Clock::duration::zero()), now - *_lastReport);
  _lastReport = now;
}

ReportWatch::Clock::duration ReportWatch::Limit() const {
  if (!_longestGap) return kUnlearnedLimit;
  return std::clamp(2 * *_longestGap, kShortestLimit, kLongestLimit);
}

bool ReportWatch::IsSilent(Clock::time_point now) const {
  if (!_started) return false;
  return now - _lastReport.value_or(*_started) > Limit();
}

}  // namespace Tamsel::Whip
