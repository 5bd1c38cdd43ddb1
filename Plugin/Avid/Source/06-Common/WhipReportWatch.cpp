/*
 * Measures silence from one optional time, empty until Start, so reports before it change nothing
 * and IsSilent stays false.
 */
#include "06-Common/WhipReportWatch.h"

namespace Tamsel::Whip {

void ReportWatch::Start(Clock::time_point now) { _lastSignOfLife = now; }

void ReportWatch::HandleReport(Clock::time_point now) {
  if (_lastSignOfLife) _lastSignOfLife = now;
}

bool ReportWatch::IsSilent(Clock::time_point now) const {
  return _lastSignOfLife && now - *_lastSignOfLife > kSilenceLimit;
}

}  // namespace Tamsel::Whip
