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

// Mean luma of the block's central 32x32 pixels.
int BlockLuma(const uint8_t* luma, size_t strideBytes, int block) {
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
  for (int bit = 0; bit < kBitCount; ++bit) FillBlock(bgra, bit + 1, (id >> bit) & 1 ? 255 : 0);
  FillBlock(bgra, kBlockCount - 1, 0);

  uint64_t state = 0x9E3779B97F4A7C15ull ^ (uint64_t{id} * 0xD1B54A32D192ED03ull);
  for (int y = 0; y < kNoiseHeight; ++y) {
    uint8_t* row = bgra + (kNoiseTop + y) * kTestPictureStride + size_t{4} * kNoiseLeft;
    for (int x = 0; x < kNoiseWidth; x += 2) {
      state ^= state >> 12;  // xorshift64*
      state ^= state << 25;
      state ^= state >> 27;
      uint64_t value = (state * 0x2545F4914F6CDD1Dull) | 0xFF000000FF000000ull;  // opaque
      std::memcpy(row + 4 * x, &value, 8);
    }
  }
}

std::optional<uint32_t> ReadTestPictureId(const uint8_t* luma, size_t strideBytes, int width,
                                          int height) {
  if (width < kBlockCount * kBlockSize || height < kBlockSize) return std::nullopt;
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
