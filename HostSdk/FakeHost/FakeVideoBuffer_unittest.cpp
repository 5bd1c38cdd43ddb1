/*
 * Plays the device through the interface queries and completion calls, then checks the outcome
 * through the buffer's host-side accessors. The tests follow a picture through layout, filling,
 * completion, late queries and recycling, and add the one-time frame-size override and a wait
 * across threads. ReportComplete makes the regular pair of calls; tests that need another order or
 * a single call make the calls themselves.
 */
#include "FakeHost/FakeVideoBuffer.h"

#include <gtest/gtest.h>

#include <thread>

namespace Tamsel::FakeHost {
namespace {

using Kind = FakeVideoBuffer::CompletionCall::Kind;

// Percent first, then signal: IsCompletedExactlyOnce accepts no other order.
void ReportComplete(HWSDK::IVideo_Buffer& buffer) {
  buffer.SetCompletionPercent(HWSDK::kVideoBufferCompletePercent);
  buffer.SignalCompletion(HWSDK::kVideoBufferStateComplete, 0, 0);
}

TEST(FakeVideoBufferTest, PixelsStartAtAddressPlusOffsetInEachFormat) {
  struct Case {
    FakePixelFormat format;
    std::size_t rowBytes;
    HWSDK::PixelFormat pixelFormat;
    HWSDK::ColorSpace colorSpace;
  };
  // Row bytes follow from the pixel size: 1280 pixels take 2560 bytes in UYVY and 5120 in BGRA.
  for (const Case& c : {Case{FakePixelFormat::Uyvy709, 2 * 1280, HWSDK::PixelFormat::CbYCrY,
                             HWSDK::ColorSpace::YCbCr_709},
                        Case{FakePixelFormat::Uyvy601, 2 * 1280, HWSDK::PixelFormat::CbYCrY,
                             HWSDK::ColorSpace::YCbCr_601},
                        Case{FakePixelFormat::Bgra, 4 * 1280, HWSDK::PixelFormat::BGRA, HWSDK::ColorSpace::RGB}}) {
    // The offset 96 differs from the constructor's default of 64, so a buffer that ignored the
    // argument would fail here.
    auto buffer = MakeFake<FakeVideoBuffer>(c.format, 1280, 720, 96);
    void* address = nullptr;
    uint32_t offset = 0;
    int32_t width = 0, height = 0;
    ASSERT_EQ(buffer->GetDataAddress(&address), ACF_OK);
    ASSERT_EQ(buffer->GetDataOffset(&offset), ACF_OK);
    ASSERT_EQ(buffer->GetFrameSize(&width, &height), ACF_OK);
    EXPECT_EQ(static_cast<uint8_t*>(address) + offset, buffer->Pixels());
    EXPECT_EQ(offset, 96u);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    EXPECT_EQ(buffer->RowBytes(), c.rowBytes);
    EXPECT_EQ(PixelFormatOf(c.format), c.pixelFormat);
    EXPECT_EQ(ColorSpaceOf(c.format), c.colorSpace);
  }
  auto uyvy = MakeFake<FakeVideoBuffer>(FakePixelFormat::Uyvy709, 2, 1);
  uyvy->FillUyvy(235, 128, 16);
  // Different values for Y, U and V make the byte order visible: U 128, Y 235, V 16, Y 235.
  EXPECT_EQ(std::vector<uint8_t>(uyvy->Pixels(), uyvy->Pixels() + 4), (std::vector<uint8_t>{128, 235, 16, 235}));
  auto bgra = MakeFake<FakeVideoBuffer>(FakePixelFormat::Bgra, 1, 1);
  bgra->FillBgra(1, 2, 3, 255);
  EXPECT_EQ(std::vector<uint8_t>(bgra->Pixels(), bgra->Pixels() + 4), (std::vector<uint8_t>{1, 2, 3, 255}));
}

TEST(FakeVideoBufferTest, RecordsCompletionAndTellsASecondOneApart) {
  auto buffer = MakeFake<FakeVideoBuffer>(FakePixelFormat::Bgra, 64, 32);
  EXPECT_FALSE(buffer->IsCompleted());
  ReportComplete(*buffer);
  EXPECT_TRUE(buffer->IsCompleted());
  EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
  EXPECT_EQ(buffer->CompletionCalls()[1], (FakeVideoBuffer::CompletionCall{Kind::Signal, {3, 0, 0}}));

  // The list now holds four calls instead of two.
  ReportComplete(*buffer);
  EXPECT_FALSE(buffer->IsCompletedExactlyOnce());

  // Both calls carry the right values; the order alone makes the check fail.
  auto wrongOrder = MakeFake<FakeVideoBuffer>(FakePixelFormat::Bgra, 64, 32);
  wrongOrder->SignalCompletion(3, 0, 0);
  wrongOrder->SetCompletionPercent(100);
  EXPECT_FALSE(wrongOrder->IsCompletedExactlyOnce());
}

TEST(FakeVideoBufferTest, QueriesAfterCompletionAreCountedAndRecycleStartsAfresh) {
  auto buffer = MakeFake<FakeVideoBuffer>(FakePixelFormat::Uyvy601, 64, 32);
  ReportComplete(*buffer);
  void* address = nullptr;
  uint32_t offset = 0;
  // These queries hand out an address and an offset without reading a pixel, so they work while
  // the pages are protected.
  buffer->GetDataAddress(&address);
  buffer->GetDataOffset(&offset);
  EXPECT_EQ(buffer->CallsAfterCompletion(), 2);

  buffer->Recycle();
  EXPECT_FALSE(buffer->IsCompleted());
  EXPECT_EQ(buffer->CallsAfterCompletion(), 0);
  buffer->FillUyvy(16, 128, 128);  // writable again
  // Byte 1 is the first Y of a U Y V Y group.
  EXPECT_EQ(buffer->Pixels()[1], 16);
}

TEST(FakeVideoBufferTest, AnUnguardedBufferStaysReadableAfterCompletionAndStillCountsLateQueries) {
  auto buffer = MakeFake<FakeVideoBuffer>(FakePixelFormat::Bgra, 64, 32);
  buffer->SetGuardingPixels(false);
  buffer->FillBgra(9, 9, 9, 255);
  ReportComplete(*buffer);
  // Byte 100 is the blue byte of pixel 25; with guarding on, this read would crash.
  EXPECT_EQ(buffer->Pixels()[100], 9);
  void* address = nullptr;
  buffer->GetDataAddress(&address);
  EXPECT_EQ(buffer->CallsAfterCompletion(), 1);
  buffer->Recycle();
  buffer->FillBgra(7, 7, 7, 255);
  EXPECT_EQ(buffer->Pixels()[100], 7);
}

TEST(FakeVideoBufferDeathTest, ReadingPixelsAfterCompletionCrashes) {
  // This style runs the death test by executing the test binary again, not by carrying on from a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto buffer = MakeFake<FakeVideoBuffer>(FakePixelFormat::Bgra, 64, 32);
  buffer->FillBgra(9, 9, 9, 255);
  // Volatile keeps the compiler from dropping the read in the death statement, whose value is not
  // used.
  volatile uint8_t* pixels = buffer->Pixels();
  EXPECT_EQ(pixels[0], 9);
  // The percent call alone protects the pixels; no signal is needed.
  buffer->SetCompletionPercent(100);
  EXPECT_DEATH({ [[maybe_unused]] uint8_t value = pixels[100]; }, "");
}

TEST(FakeVideoBufferTest, FrameSizeCanBeMadeToFailOrLieOnce) {
  auto buffer = MakeFake<FakeVideoBuffer>(FakePixelFormat::Bgra, 64, 32);
  int32_t width = -1, height = -1;
  buffer->OverrideFrameSize(ACF_E_FAIL, 0, 0);
  EXPECT_EQ(buffer->GetFrameSize(&width, &height), ACF_E_FAIL);
  // A success with a false size: this override answers width 0 once, and the query after it gets
  // the true 64 again.
  buffer->OverrideFrameSize(ACF_OK, 0, 1080);
  EXPECT_EQ(buffer->GetFrameSize(&width, &height), ACF_OK);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(buffer->GetFrameSize(&width, &height), ACF_OK);
  EXPECT_EQ(width, 64);
}

TEST(FakeVideoBufferTest, WaitsForCompletionOnAnotherThread) {
  auto buffer = MakeFake<FakeVideoBuffer>(FakePixelFormat::Bgra, 16, 16);
  // It does not matter which thread is first, as the wait also sees a signal already recorded. The
  // expectation below is non-fatal, so join is reached even when it fails.
  std::thread completer([&] { ReportComplete(*buffer); });
  EXPECT_TRUE(buffer->WaitForCompletion(std::chrono::seconds(10)));
  completer.join();
}

}  // namespace
}  // namespace Tamsel::FakeHost
