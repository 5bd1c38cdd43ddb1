#include "02-Frame/VideoFrameBufferFuncs-Avid.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/cpu_id.h>
#include <libyuv/row.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace Tamsel {
namespace {

constexpr uint32_t kBlack = 0xff000000;
constexpr uint8_t kSentinel = 0x11;

std::vector<uint8_t> RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

uint32_t PixelAt(const VideoFrameBuffer& buffer, int x, int y) {
  uint32_t pixel;
  std::memcpy(&pixel, buffer.GetBytes() + (static_cast<size_t>(y) * 1920 + x) * 4, 4);
  return pixel;
}

// libyuv's plain C row over one pair: the reference for every processor path.
uint32_t ReferenceUyvyPixel(SupportedVideoFormat format, const uint8_t uyvy[4]) {
  const libyuv::YuvConstants* constants =
      format == SupportedVideoFormat::CbYCrY_601 ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvF709Constants;
  uint8_t argb[8];
  libyuv::UYVYToARGBRow_C(uyvy, argb, constants, 2);
  uint32_t pixel;
  std::memcpy(&pixel, argb, 4);
  return pixel;
}

// A pooled buffer whose earlier contents are a sentinel, as a recycled picture would be.
VideoFrameBufferSp SentinelFilledBuffer() {
  auto bufferSp = ProvideVideoFrameBufferSp();
  bufferSp->Set2(kOutputByteCount, kOutputVideoSize);
  std::memset(bufferSp->GetMutableBytes(), kSentinel, kOutputByteCount);
  return bufferSp;
}

// Restores the processor's own paths after a test that switched some off.
class CpuFlagsGuard {
 public:
  explicit CpuFlagsGuard(int enabledFlags) { libyuv::MaskCpuFlags(enabledFlags); }
  ~CpuFlagsGuard() { libyuv::MaskCpuFlags(-1); }
};

struct SizeCase {
  VideoSize host;
  int scaledWidth, scaledHeight;
  int left, right, top, bottom;
};

// Every size the device offers, plus one within 0.001 of 16:9 that is stretched.
const SizeCase kSizeCases[] = {
    {{1920, 1080}, 1920, 1080, 0, 0, 0, 0},   {{1280, 720}, 1920, 1080, 0, 0, 0, 0},
    {{3840, 2160}, 1920, 1080, 0, 0, 0, 0},   {{2048, 1152}, 1920, 1080, 0, 0, 0, 0},
    {{1919, 1080}, 1920, 1080, 0, 0, 0, 0},   {{1998, 1080}, 1920, 1038, 0, 0, 21, 21},
    {{3996, 2160}, 1920, 1038, 0, 0, 21, 21}, {{2048, 1080}, 1920, 1013, 0, 0, 33, 34},
    {{4096, 2160}, 1920, 1013, 0, 0, 33, 34}, {{2048, 858}, 1920, 804, 0, 0, 138, 138},
    {{4096, 1716}, 1920, 804, 0, 0, 138, 138}, {{720, 625}, 1244, 1080, 338, 338, 0, 0},
    {{720, 525}, 1481, 1080, 219, 220, 0, 0},  {{2048, 1556}, 1421, 1080, 249, 250, 0, 0},
    {{4096, 3112}, 1421, 1080, 249, 250, 0, 0}, {{2048, 1536}, 1440, 1080, 240, 240, 0, 0},
};

// A uniform host picture lands as a uniform rectangle of the expected size and place, opaque black
// fills exactly the rest, and nothing of the buffer's earlier contents survives.
TEST(HostPictureConversionTest, EverySizeFitsCentredWithBlackBars) {
  const uint8_t uyvy[4] = {90, 180, 200, 180};
  const uint32_t bgra = 0x80402010;
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(::testing::Message() << c.host.width << "x" << c.host.height);
    const ScalingInfo info = MakeScalingInfo(c.host);
    EXPECT_EQ(info.dstRowByteCount, 7680);
    EXPECT_EQ(info.scaledWidth, c.scaledWidth);
    EXPECT_EQ(info.scaledHeight, c.scaledHeight);
    EXPECT_EQ(info.left, c.left);
    EXPECT_EQ(info.right, c.right);
    EXPECT_EQ(info.top, c.top);
    EXPECT_EQ(info.bottom, c.bottom);

    const size_t pixelCount = static_cast<size_t>(c.host.width) * c.host.height;
    for (SupportedVideoFormat format : {SupportedVideoFormat::BGRA, SupportedVideoFormat::CbYCrY_709}) {
      SCOPED_TRACE(static_cast<int>(format));
      std::vector<uint8_t> host;
      uint32_t expected = bgra;
      if (format == SupportedVideoFormat::BGRA) {
        host.resize(pixelCount * 4);
        for (size_t i = 0; i < pixelCount; ++i) std::memcpy(&host[i * 4], &bgra, 4);
      } else {
        host.resize(pixelCount * 2);
        for (size_t i = 0; i < pixelCount / 2; ++i) std::memcpy(&host[i * 4], uyvy, 4);
        expected = ReferenceUyvyPixel(format, uyvy);
      }
      auto output = SentinelFilledBuffer();
      ASSERT_TRUE(FillVideoFrameBuffer_From_HostPixels(format, host.data(), c.host, *output));
      ASSERT_EQ(output->GetByteCount(), 8294400u);
      ASSERT_EQ(output->GetSize(), kOutputVideoSize);

      // Rows inside the picture's band are bar, picture, bar; rows outside it are all bar.
      std::vector<uint32_t> pictureRow(1920, kBlack);
      std::fill_n(pictureRow.begin() + c.left, c.scaledWidth, expected);
      const std::vector<uint32_t> barRow(1920, kBlack);
      int wrongRows = 0;
      for (int y = 0; y < 1080 && wrongRows < 3; ++y) {
        const bool inPicture = y >= c.top && y < c.top + c.scaledHeight;
        const uint32_t* want = inPicture ? pictureRow.data() : barRow.data();
        const char* row = output->GetBytes() + static_cast<size_t>(y) * 7680;
        if (std::memcmp(row, want, 7680) != 0) {
          int x = 0;
          while (PixelAt(*output, x, y) == want[x]) ++x;
          ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << PixelAt(*output, x, y)
                        << ", want " << want[x];
          ++wrongRows;
        }
      }
    }
  }
}

// A host picture in four quadrants of different colours lands upright, unmirrored and in its place:
// each corner of the placed picture, and a point inside each quadrant, shows that quadrant's colour.
// The split is on an even column, so that UYVY pixel pairs never straddle it.
TEST(HostPictureConversionTest, ScaledPicturesKeepTheirOrientationAndPlace) {
  // Top left, top right, bottom left, bottom right.
  const uint32_t kBgraQuadrants[4] = {0xff0000f0, 0xff00f000, 0xfff00000, 0xff808080};
  const uint8_t kUyvyQuadrants[4][4] = {
      {90, 60, 240, 60}, {50, 150, 40, 150}, {240, 40, 110, 40}, {128, 200, 128, 200}};
  for (const SizeCase& c : kSizeCases) {
    if (c.host == kOutputVideoSize) continue;
    const int splitX = (c.host.width / 2) & ~1;
    const int splitY = c.host.height / 2;
    auto quadrantOf = [&](int x, int y) { return (y < splitY ? 0 : 2) + (x < splitX ? 0 : 1); };
    for (SupportedVideoFormat format : {SupportedVideoFormat::BGRA, SupportedVideoFormat::CbYCrY_709}) {
      SCOPED_TRACE(::testing::Message() << c.host.width << "x" << c.host.height << ", format "
                                        << static_cast<int>(format));
      const bool isBgra = format == SupportedVideoFormat::BGRA;
      if (!isBgra && c.host.width % 2 != 0) continue;  // UYVY rows hold whole pixel pairs
      std::vector<uint8_t> host(static_cast<size_t>(c.host.width) * c.host.height * (isBgra ? 4 : 2));
      uint32_t expected[4];
      for (int q = 0; q < 4; ++q) {
        expected[q] = isBgra ? kBgraQuadrants[q] : ReferenceUyvyPixel(format, kUyvyQuadrants[q]);
      }
      for (int y = 0; y < c.host.height; ++y) {
        for (int x = 0; x < c.host.width; x += isBgra ? 1 : 2) {
          const size_t pixel = static_cast<size_t>(y) * c.host.width + x;
          if (isBgra) {
            std::memcpy(&host[pixel * 4], &kBgraQuadrants[quadrantOf(x, y)], 4);
          } else {
            std::memcpy(&host[pixel * 2], kUyvyQuadrants[quadrantOf(x, y)], 4);
          }
        }
      }
      auto output = SentinelFilledBuffer();
      ASSERT_TRUE(FillVideoFrameBuffer_From_HostPixels(format, host.data(), c.host, *output));

      // Points of the placed picture as fractions of its size: its edges, and well inside each half.
      const int lastX = c.left + c.scaledWidth - 1;
      const int lastY = c.top + c.scaledHeight - 1;
      for (int x : {c.left, c.left + c.scaledWidth / 4, c.left + c.scaledWidth * 3 / 4, lastX}) {
        for (int y : {c.top, c.top + c.scaledHeight / 4, c.top + c.scaledHeight * 3 / 4, lastY}) {
          const int q = (y - c.top < c.scaledHeight / 2 ? 0 : 2) + (x - c.left < c.scaledWidth / 2 ? 0 : 1);
          EXPECT_EQ(PixelAt(*output, x, y), expected[q]) << "at " << x << "," << y << ", quadrant " << q;
        }
      }
    }
  }
}

// The fast whole-picture row and the general path (with AVX2 switched off, and with every vector
// path switched off) give exactly libyuv's reference conversion, with either colour table.
TEST(HostPictureConversionTest, EveryProcessorPathGivesTheReferenceBytes) {
  const std::vector<uint8_t> host = RandomBytes(1920 * 1080 * 2, 7);
  for (SupportedVideoFormat format : {SupportedVideoFormat::CbYCrY_709, SupportedVideoFormat::CbYCrY_601}) {
    std::vector<uint8_t> reference(kOutputByteCount);
    for (size_t pair = 0; pair < host.size() / 4; ++pair) {
      const libyuv::YuvConstants* constants = format == SupportedVideoFormat::CbYCrY_601
                                                  ? &libyuv::kYuvJPEGConstants
                                                  : &libyuv::kYuvF709Constants;
      libyuv::UYVYToARGBRow_C(&host[pair * 4], &reference[pair * 8], constants, 2);
    }
    for (int enabledFlags : {-1, ~libyuv::kCpuHasAVX2, 1}) {
      SCOPED_TRACE(::testing::Message() << "format " << static_cast<int>(format) << ", cpu flags " << enabledFlags);
      CpuFlagsGuard flags(enabledFlags);
      auto output = SentinelFilledBuffer();
      ASSERT_TRUE(FillVideoFrameBuffer_From_HostPixels(format, host.data(), kOutputVideoSize, *output));
      EXPECT_EQ(std::memcmp(output->GetBytes(), reference.data(), reference.size()), 0);
    }
  }
}

// Pixel counts that are not whole vector steps, in pictures allocated to their exact size (so that
// AddressSanitizer sees any read past them) with guard bytes after the output.
TEST(HostPictureConversionTest, OddPixelCountsStayInsideBothPictures) {
  constexpr size_t kGuard = 64;
  for (VideoSize size : {VideoSize{1, 1000}, VideoSize{1, 999}, VideoSize{3, 5}, VideoSize{1, 1}, VideoSize{17, 3}}) {
    for (int enabledFlags : {-1, ~libyuv::kCpuHasAVX2, 1}) {
      SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height << ", cpu flags " << enabledFlags);
      CpuFlagsGuard flags(enabledFlags);
      const size_t pixelCount = static_cast<size_t>(size.width) * size.height;
      const std::vector<uint8_t> host = RandomBytes(pixelCount * 2, 3);
      std::vector<uint8_t> output(pixelCount * 4 + kGuard, kSentinel);
      ConvertPixels_CbYCrY_To_Bgra(SupportedVideoFormat::CbYCrY_709, host.data(), output.data(), size);

      for (size_t i = 0; i + 1 < pixelCount; i += 2) {
        uint32_t pair[2];
        std::memcpy(pair, &output[i * 4], 8);
        EXPECT_EQ(pair[0], ReferenceUyvyPixel(SupportedVideoFormat::CbYCrY_709, &host[i * 2])) << i;
      }
      for (size_t i = 0; i < pixelCount; ++i) EXPECT_EQ(output[i * 4 + 3], 255) << i;
      for (size_t i = pixelCount * 4; i < output.size(); ++i) ASSERT_EQ(output[i], kSentinel) << i;
    }
  }
}

TEST(HostPictureConversionTest, FullSizeBgraIsCopiedExactly) {
  const std::vector<uint8_t> host = RandomBytes(kOutputByteCount, 11);
  auto output = SentinelFilledBuffer();
  ASSERT_TRUE(FillVideoFrameBuffer_From_HostPixels(SupportedVideoFormat::BGRA, host.data(), kOutputVideoSize, *output));
  EXPECT_EQ(std::memcmp(output->GetBytes(), host.data(), host.size()), 0);
}

}  // namespace
}  // namespace Tamsel
