/*
 * Checks timer creation and the two readings, GetTime in microseconds and GetCount in
 * milliseconds. Working timers come from MakeTimer with a log that swallows every message. Exact
 * values are expected only under a ScopedManualClock; on the real clock, readings are just
 * compared with each other.
 */
#include "HWcommon/HWcommon_Timer.h"

#include <gtest/gtest.h>

#include <memory>

#include "HWcommon/HWcommon_TimerTesting.h"

namespace Tamsel {
namespace {

class SilentErrLog final : public HWcommon::ErrLog_unowned {
 public:
  ACFRESULT LogError(uint32_t, const char*, int, const char*, ...) override { return 0; }
  ACFRESULT LogError_vaList(uint32_t, const char*, int, const char*, va_list) override { return 0; }
  ACFRESULT FatalAssertionOccured(uint32_t, const char*, int, const char*) override { return 0; }
  uint32_t GetErrorCount() const override { return 0; }
};

std::unique_ptr<HWcommon::TimerBase> MakeTimer(HWcommon::ErrLog_unowned& errLog) {
  HWcommon::TimerBase* timer = nullptr;
  EXPECT_EQ(HWcommon::HWcommon_Timer_RTN_EXPORTS::CreateHWC_Timer(errLog, HWcommon::kTimerType_Monotonic, &timer),
            HWcommon::kHWCerr_NoError);
  return std::unique_ptr<HWcommon::TimerBase>(timer);
}

TEST(HWcommonTimerTest, ReadingsFollowTheManualClockInMicrosecondsAndMilliseconds) {
  SilentErrLog errLog;
  // Made before the manual clock is installed, so the loop below shows that a timer looks up the
  // clock at each reading, not once at creation.
  auto madeBefore = MakeTimer(errLog);
  HWcommon::Testing::ScopedManualClock clock(5'000'000);
  auto madeDuring = MakeTimer(errLog);

  for (HWcommon::TimerBase* timer : {madeBefore.get(), madeDuring.get()}) {
    int64_t time = 0;
    EXPECT_EQ(timer->GetTime(&time), HWcommon::kHWCerr_NoError);
    EXPECT_EQ(time, 5'000'000);
    EXPECT_EQ(timer->GetCount(), 5000);
  }
  // 5,000,000 + 1,000,999 gives 6,000,999 microseconds; the count is cut down to 6000 ms, where
  // rounding would give 6001.
  clock.Advance(1'000'999);
  int64_t time = 0;
  madeBefore->GetTime(&time);
  EXPECT_EQ(time, 6'000'999);
  EXPECT_EQ(madeDuring->GetCount(), 6000);  // whole milliseconds
  EXPECT_EQ(madeDuring->GetTime(nullptr), HWcommon::kHWCerr_InvalidArgument);
}

TEST(HWcommonTimerTest, MonotonicClockNeverGoesBackAndAgreesWithTheCount) {
  SilentErrLog errLog;
  auto timer = MakeTimer(errLog);
  int64_t previous = 0;
  for (int i = 0; i < 1000; ++i) {
    // The count is read before the time: in the other order a millisecond boundary between the
    // calls could make the count larger.
    int64_t countBefore = timer->GetCount();
    int64_t time = 0;
    timer->GetTime(&time);
    EXPECT_GE(time, previous);
    EXPECT_GE(time / 1000, countBefore);
    previous = time;
  }
}

TEST(HWcommonTimerTest, UnknownTypeOrNullOutIsRefused) {
  SilentErrLog errLog;
  // A non-null start value, never dereferenced, so the check for nullptr proves that the factory
  // cleared it.
  HWcommon::TimerBase* timer = reinterpret_cast<HWcommon::TimerBase*>(&errLog);
  EXPECT_EQ(HWcommon::HWcommon_Timer_RTN_EXPORTS::CreateHWC_Timer(errLog, 1, &timer), HWcommon::kHWCerr_InvalidArgument);
  EXPECT_EQ(timer, nullptr);
  EXPECT_EQ(HWcommon::HWcommon_Timer_RTN_EXPORTS::CreateHWC_Timer(errLog, HWcommon::kTimerType_Monotonic, nullptr),
            HWcommon::kHWCerr_InvalidArgument);
}

}  // namespace
}  // namespace Tamsel
