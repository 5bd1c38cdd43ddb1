/*
 * Hands out timers that read one process-wide clock: steady_clock, or a settable value while the
 * manual clock is on. Both readings of a MonotonicTimer go through NowMicroseconds, so switching
 * clocks also affects timers that already exist.
 */
#include "HWcommon/HWcommon_Timer.h"

#include <atomic>
#include <chrono>
#include <new>

#include "HWcommon/HWcommon_TimerTesting.h"

namespace HWcommon {
namespace {

// The manual clock of tests; read by every timer while it is switched on.
std::atomic<bool> sUseManualClock{false};
std::atomic<int64_t> sManualClockMicroseconds{0};

int64_t NowMicroseconds() {
  if (sUseManualClock.load(std::memory_order_acquire)) {
    return sManualClockMicroseconds.load(std::memory_order_acquire);
  }
  // The origin of steady_clock is unspecified, so these values serve for differences, not as a
  // time of day.
  auto sinceOrigin = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(sinceOrigin).count();
}

class MonotonicTimer final : public TimerBase {
 public:
  explicit MonotonicTimer(ErrLog_unowned& errLog) : _errLog(errLog) {}

  HWCerr GetTime(int64_t* outTime) override {
    if (outTime == nullptr) {
      _errLog.LogError(static_cast<uint32_t>(kHWCerr_InvalidArgument), __FILE__, __LINE__,
                       "HWcommon timer: null time out pointer");
      return kHWCerr_InvalidArgument;
    }
    *outTime = NowMicroseconds();
    return kHWCerr_NoError;
  }

  // Milliseconds, cut and not rounded: 1999 microseconds give 1.
  int64_t GetCount() override { return NowMicroseconds() / 1000; }

 private:
  // Held by reference, so the log must outlive the timer.
  ErrLog_unowned& _errLog;
};

}  // namespace

TimerBase::~TimerBase() = default;

HWCerr HWcommon_Timer_RTN_EXPORTS::CreateHWC_Timer(ErrLog_unowned& errLog, TimerType_t timerType,
                                                   TimerBase** outTimer) {
  if (outTimer == nullptr) return kHWCerr_InvalidArgument;
  *outTimer = nullptr;
  // A refused type leaves *outTimer null, as does a failed allocation.
  if (timerType != kTimerType_Monotonic) return kHWCerr_InvalidArgument;
  *outTimer = new (std::nothrow) MonotonicTimer(errLog);
  return *outTimer != nullptr ? kHWCerr_NoError : kHWCerr_OutOfMemory;
}

void Testing::UseManualClock(int64_t microseconds) {
  // The time is stored before the flag, so a timer that sees the flag set cannot read the value
  // from before this call.
  sManualClockMicroseconds.store(microseconds, std::memory_order_release);
  sUseManualClock.store(true, std::memory_order_release);
}

void Testing::AdvanceManualClock(int64_t microseconds) {
  sManualClockMicroseconds.fetch_add(microseconds, std::memory_order_acq_rel);
}

void Testing::UseMonotonicClock() { sUseManualClock.store(false, std::memory_order_release); }

}  // namespace HWcommon
