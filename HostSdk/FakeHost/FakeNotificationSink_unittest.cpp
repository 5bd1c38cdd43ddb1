/*
 * Checks what the sink stores and that waiting works across threads. The first test sends from its
 * own thread and compares the records afterwards; the second sends from another thread while this
 * one waits.
 */
#include "FakeHost/FakeNotificationSink.h"

#include <gtest/gtest.h>

#include <thread>

#include "FakeHost/FakeTofCallbackParams.h"

namespace Tamsel::FakeHost {
namespace {

TEST(FakeNotificationSinkTest, RecordsCodesAndTheTimeOfFrameValuesOfTheMoment) {
  auto sink = MakeFake<FakeNotificationSink>();
  auto params = MakeFake<FakeTofCallbackParams>();
  int handled = 0;
  sink->SetHandler([&](const FakeNotificationSink::Notification&) { ++handled; });

  sink->Notify(HWSDK::kNotificationCode_VideoConfigurationBegin, 0, nullptr);
  sink->Notify(HWSDK::kNotificationCode_VideoConfigurationEnd, 0, nullptr);
  params->Fill(1000, 41, true, true);
  sink->Notify(HWSDK::kNotificationCode_TimeOfFrame, 0, params.get());
  // Refills the object already sent once. The third record must still show 41 afterwards, which
  // proves that the sink stored values and not the pointer.
  params->Fill(2000, 42, false, false);
  sink->Notify(HWSDK::kNotificationCode_TimeOfFrame, 0, params.get());

  EXPECT_EQ(sink->Codes(), (std::vector<int32_t>{0x3001, 0x3004, 0x3000, 0x3000}));
  EXPECT_EQ(sink->CountOf(0x3000), 2);
  // Two configuration notifications and two frames make 4 handler calls.
  EXPECT_EQ(handled, 4);
  auto notifications = sink->Notifications();
  EXPECT_FALSE(notifications[0].hasParams);
  EXPECT_TRUE(notifications[2].hasParams);
  EXPECT_EQ(notifications[2].time, 1000);
  EXPECT_EQ(notifications[2].tofCount, 41);
  EXPECT_TRUE(notifications[2].isOnTime);
  EXPECT_TRUE(notifications[2].isPlaying);
  EXPECT_EQ(notifications[3].tofCount, 42);
  EXPECT_FALSE(notifications[3].isPlaying);
  EXPECT_EQ(params->FillCount(), 2);
}

TEST(FakeNotificationSinkTest, WaitsForTicksFromAnotherThread) {
  auto sink = MakeFake<FakeNotificationSink>();
  std::thread clock([&] {
    for (int i = 0; i < 5; ++i) sink->Notify(HWSDK::kNotificationCode_TimeOfFrame, 0, nullptr);
  });
  // Returns as soon as the fifth notification is stored; ten seconds is only the upper limit.
  EXPECT_TRUE(sink->WaitForCount(HWSDK::kNotificationCode_TimeOfFrame, 5, std::chrono::seconds(10)));
  clock.join();
  // This code was never sent, so the wait runs out and answers false.
  EXPECT_FALSE(sink->WaitForCount(HWSDK::kNotificationCode_VideoConfigurationBegin, 1, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace Tamsel::FakeHost
