/*
 * Draws numbered 1920x1080 pictures in BGRA and UYVY and reads the number back from a luma plane.
 * Both drawings lay grey over the whole buffer first, then blocks along the top edge, then noise
 * lower down; grey laid later would wipe out the rest. The blocks hold a white marker, the
 * number's bits from the lowest up, and a black marker. The reader checks both markers before it
 * reads the bits between them.
 */
#include "Support/TestPicture.h"

#include <cstring>

namespace Tamsel::Testing {

namespace {

constexpr int kBlockSize = 96;
constexpr int kBlockCount = 16;
constexpr int kBitCount = kBlockCount - 2;
constexpr int kNoiseLeft = 720, kNoiseTop = 405, kNoiseWidth = 480, kNoiseHeight = 270;

void FillBlock(uint8_t* bgra, int block, uint8_t value) {
  for (int y = 0; y < kBlockSize; ++y) {
    uint8_t* row = bgra + y * kTestPictureStride + size_t{4} * block * kBlockSize;
    std::memset(row, value, size_t{4} * kBlockSize);
  }
}

// Grey, white and black of the BGRA picture in BT.709 video range.
constexpr uint8_t kUyvyGreyLuma = 126, kUyvyWhiteLuma = 235, kUyvyBlackLuma = 16, kUyvyNeutralChroma = 128;

// Writes two pixels at a time (U, Y, V, Y), so `pixels` must be even: an odd count would write one
// pixel past the end.
void FillUyvyRows(uint8_t* row, int pixels, uint8_t luma) {
  for (int x = 0; x < pixels; x += 2) {
    row[2 * x] = kUyvyNeutralChroma;
    row[2 * x + 1] = luma;
    row[2 * x + 2] = kUyvyNeutralChroma;
    row[2 * x + 3] = luma;
  }
}

void FillUyvyBlock(uint8_t* uyvy, int block, uint8_t luma) {
  for (int y = 0; y < kBlockSize; ++y) {
    FillUyvyRows(uyvy + y * kTestPictureUyvyStride + size_t{2} * block * kBlockSize, kBlockSize, luma);
  }
}

// The noise patch's generator, seeded by the picture's number.
class PatchNoise {
 public:
  // The odd multiplier gives each 32-bit id a seed of its own, and the constant keeps id 0 off the
  // zero state, from which xorshift yields only zeros.
  explicit PatchNoise(uint32_t id) : _state(0x9E3779B97F4A7C15ull ^ (uint64_t{id} * 0xD1B54A32D192ED03ull)) {}
  uint64_t Next() {
    _state ^= _state >> 12;  // xorshift64*
    _state ^= _state << 25;
    _state ^= _state >> 27;
    return _state * 0x2545F4914F6CDD1Dull;
  }

 private:
  uint64_t _state;
};

// Mean luma of the block's central 32x32 pixels.
int BlockLuma(const uint8_t* luma, size_t strideBytes, int block) {
  // Leaving out 32 pixels on every side keeps what an encoder smears across a block's edge out of
  // the mean.
  int sum = 0;
  for (int y = 32; y < 64; ++y) {
    const uint8_t* row = luma + y * strideBytes + block * kBlockSize;
    for (int x = 32; x < 64; ++x) sum += row[x];
  }
  return sum / (32 * 32);
}

}  // namespace

void DrawTestPicture(uint8_t* bgra, uint32_t id) {
  std::memset(bgra, 128, kTestPictureBytes);
  FillBlock(bgra, 0, 255);
  // Picture 5 (binary 101) makes blocks 1 and 3 white and the other bit blocks black. Bits above
  // the fourteenth are not drawn, so 16384 would read back as 0.
  for (int bit = 0; bit < kBitCount; ++bit) FillBlock(bgra, bit + 1, (id >> bit) & 1 ? 255 : 0);
  FillBlock(bgra, kBlockCount - 1, 0);

  PatchNoise noise(id);
  for (int y = 0; y < kNoiseHeight; ++y) {
    uint8_t* row = bgra + (kNoiseTop + y) * kTestPictureStride + size_t{4} * kNoiseLeft;
    for (int x = 0; x < kNoiseWidth; x += 2) {
      uint64_t value = noise.Next() | 0xFF000000FF000000ull;  // opaque
      std::memcpy(row + 4 * x, &value, 8);
    }
  }
}

void DrawTestPictureUyvy(uint8_t* uyvy, uint32_t id) {
  // The rows have no padding, so one run of pixels covers the whole picture.
  FillUyvyRows(uyvy, kTestPictureWidth * kTestPictureHeight, kUyvyGreyLuma);
  FillUyvyBlock(uyvy, 0, kUyvyWhiteLuma);
  for (int bit = 0; bit < kBitCount; ++bit) {
    FillUyvyBlock(uyvy, bit + 1, (id >> bit) & 1 ? kUyvyWhiteLuma : kUyvyBlackLuma);
  }
  FillUyvyBlock(uyvy, kBlockCount - 1, kUyvyBlackLuma);

  PatchNoise noise(id);
  for (int y = 0; y < kNoiseHeight; ++y) {
    uint8_t* row = uyvy + (kNoiseTop + y) * kTestPictureUyvyStride + size_t{2} * kNoiseLeft;
    for (int x = 0; x < kNoiseWidth; x += 4) {
      uint64_t value = noise.Next();
      std::memcpy(row + 2 * x, &value, 8);
    }
  }
}

std::optional<uint32_t> ReadTestPictureId(const uint8_t* luma, size_t strideBytes, int width,
                                          int height) {
  if (width < kBlockCount * kBlockSize || height < kBlockSize) return std::nullopt;
  // Plain grey, near 128, fails the white marker's bound of 160, so a picture without the blocks
  // gives no number.
  if (BlockLuma(luma, strideBytes, 0) < 160 || BlockLuma(luma, strideBytes, kBlockCount - 1) > 96)
    return std::nullopt;
  uint32_t id = 0;
  for (int bit = 0; bit < kBitCount; ++bit) {
    int value = BlockLuma(luma, strideBytes, bit + 1);
    if (value > 96 && value < 160) return std::nullopt;  // neither black nor white
    if (value >= 160) id |= 1u << bit;
  }
  return id;
}

}  // namespace Tamsel::Testing
