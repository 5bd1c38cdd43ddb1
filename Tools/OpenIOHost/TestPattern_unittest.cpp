/*
 * Draws test pictures into plain byte vectors and checks three things: the frame's number can be
 * read back from the luma, the same number gives the same bytes, and unusual picture sizes draw as
 * well.
 */
#include "TestPattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Support/TestPicture.h"

namespace Tamsel::OpenIOHost {
namespace {

using FakeHost::FakePixelFormat;

// The luma plane a decoder would give for the picture.
std::vector<uint8_t> LumaOf(const std::vector<uint8_t>& pixels, FakePixelFormat format, int width, int height) {
  std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < luma.size(); ++i) {
    if (format == FakePixelFormat::Bgra) {
      const uint8_t* p = &pixels[4 * i];
      // The weights for blue, green and red add up to 256, so the shift brings the sum back to
      // 0..255: white gives 255 * 256 >> 8 = 255.
      luma[i] = static_cast<uint8_t>((p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8);
    } else {
      // UYVY stores U Y V Y, so each pixel's luma is the second of its two bytes.
      luma[i] = pixels[2 * i + 1];
    }
  }
  return luma;
}

TEST(TestPatternTest, EachFrameCarriesItsNumberWhereAReceiverReadsItInEveryPixelFormat) {
  for (FakePixelFormat format : {FakePixelFormat::Uyvy709, FakePixelFormat::Uyvy601, FakePixelFormat::Bgra}) {
    SCOPED_TRACE(static_cast<int>(format));
    const int width = 1920, height = 1080;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * (format == FakePixelFormat::Bgra ? 4 : 2));
    auto pattern = CreateTestPatternUp(format, width, height);
    // 16383 is the last number before the wrap; 16384 + 7 must read back as 7.
    for (int64_t frame : {0, 1, 300, 16383, 16384 + 7}) {
      pattern->Draw(pixels.data(), frame);
      std::vector<uint8_t> luma = LumaOf(pixels, format, width, height);
      EXPECT_EQ(Testing::ReadTestPictureId(luma.data(), width, width, height), frame % 16384) << frame;
    }
  }
}

TEST(TestPatternTest, ThePictureMovesFromFrameToFrameAndRepeatsForTheSameFrame) {
  const int width = 1280, height = 720;
  auto pattern = CreateTestPatternUp(FakePixelFormat::Uyvy709, width, height);
  std::vector<uint8_t> first(size_t{width} * height * 2), again(first.size()), next(first.size());
  pattern->Draw(first.data(), 41);
  pattern->Draw(next.data(), 42);
  // Drawing 41 after 42 shows that nothing of the frame in between stays behind.
  pattern->Draw(again.data(), 41);
  EXPECT_EQ(first, again);
  // Beyond the number blocks at the top, the bar and the counter differ.
  const size_t blockRows = size_t{width} * 2 * (96 * height / 1080);
  // 96 * 720 / 1080 gives 64 rows of 2560 bytes, so the comparison starts at byte 163840.
  EXPECT_FALSE(std::equal(first.begin() + blockRows, first.end(), next.begin() + blockRows));
}

TEST(TestPatternTest, DrawsEveryOfferedSizeWithinItsBuffer) {
  const std::pair<int, int> sizes[] = {{720, 525}, {720, 625}, {2048, 858}, {4096, 3112}, {1998, 1080}};
  for (auto [width, height] : sizes) {
    SCOPED_TRACE(width);
    // Exactly the picture's bytes: a write past them would be caught by the address sanitizer.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 2);
    CreateTestPatternUp(FakePixelFormat::Uyvy601, width, height)->Draw(pixels.data(), 1234567);
  }
}

}  // namespace
}  // namespace Tamsel::OpenIOHost
