// The editor's timer (HWcommon_Basics). A timer reads the system's monotonic clock in two ways:
// a time reading in microseconds and a count in milliseconds, both from the same origin.
//
//   HWcommon::TimerBase* timer = nullptr;
//   if (HWcommon::HWcommon_Timer_RTN_EXPORTS::CreateHWC_Timer(errLog, HWcommon::kTimerType_Monotonic,
//                                                             &timer) == HWcommon::kHWCerr_NoError) {
//     int64_t milliseconds = timer->GetCount();
//     delete timer;
//   }
#pragma once

#include <cstdint>

#include "HWcommon/ErrLog_unowned.h"
#include "HWcommon/HWcommon_Types.h"

namespace HWcommon {

using TimerType_t = int32_t;
// The only timer type: the system's monotonic clock.
inline constexpr TimerType_t kTimerType_Monotonic = 0;

class HWCOMMON_BASICS_EXPORT TimerBase {
 public:
  virtual ~TimerBase();
  // The current time in microseconds into `*outTime`.
  virtual HWCerr GetTime(int64_t* outTime) = 0;
  // The current time in whole milliseconds.
  virtual int64_t GetCount() = 0;
};

namespace HWcommon_Timer_RTN_EXPORTS {

// Makes a timer of `timerType` into `*outTimer`; the caller deletes it. `errLog` receives the
// timer's own errors and must outlive it. kHWCerr_InvalidArgument for an unknown type or a null
// out pointer.
HWCOMMON_BASICS_EXPORT HWCerr CreateHWC_Timer(ErrLog_unowned& errLog, TimerType_t timerType, TimerBase** outTimer);

}  // namespace HWcommon_Timer_RTN_EXPORTS

}  // namespace HWcommon
