// Test hook of the editor's timer: replaces the monotonic clock of every timer, those made before
// included, by a clock that moves only when told. Used by tests of code that reads a timer.
//
//   HWcommon::Testing::ScopedManualClock clock(5'000'000);  // starts at 5 s
//   … timer->GetCount() == 5000 …
//   clock.Advance(1'000'000);                                // + 1 s
#pragma once

#include <cstdint>

#include "HWcommon/HWcommon_Timer.h"

namespace HWcommon::Testing {

// Switches every timer to the manual clock, set to `microseconds`.
HWCOMMON_BASICS_EXPORT void UseManualClock(int64_t microseconds);
HWCOMMON_BASICS_EXPORT void AdvanceManualClock(int64_t microseconds);
// Switches every timer back to the system's monotonic clock.
HWCOMMON_BASICS_EXPORT void UseMonotonicClock();

class ScopedManualClock {
 public:
  explicit ScopedManualClock(int64_t startMicroseconds = 0) { UseManualClock(startMicroseconds); }
  ~ScopedManualClock() { UseMonotonicClock(); }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;

  void Advance(int64_t microseconds) { AdvanceManualClock(microseconds); }
};

}  // namespace HWcommon::Testing
