#include "TestPattern.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace Tamsel::OpenIOHost {

namespace {

using FakeHost::FakePixelFormat;

struct Rgb {
  uint8_t red, green, blue;
};

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kBackground{64, 64, 64};
// 75 % bars: white, yellow, cyan, green, magenta, red, blue.
constexpr std::array<Rgb, 7> kBars{{{191, 191, 191},
                                     {191, 191, 0},
                                     {0, 191, 191},
                                     {0, 191, 0},
                                     {191, 0, 191},
                                     {191, 0, 0},
                                     {0, 0, 191}}};

// The number blocks, in the 1920x1080 picture a receiver reads: sixteen 96x96 blocks at the top,
// a white marker, fourteen bits (white = 1) and a black marker.
constexpr int kReferenceWidth = 1920;
constexpr int kReferenceHeight = 1080;
constexpr int kIdBlockSize = 96;
constexpr int kIdBlockCount = 16;
constexpr int kIdBitCount = kIdBlockCount - 2;

// Seven-segment digits: segments a (top), b, c, d (bottom), e, f, g (middle), as bits 0 to 6.
constexpr std::array<uint8_t, 10> kDigitSegments{0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
constexpr int kCounterDigits = 7;

uint8_t ClampToByte(double value) { return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// Four bytes that fill one unit of a row: a pixel (BGRA) or a pixel pair (UYVY, full range, the
// conversion the device applies).
uint32_t MakeUnit(FakePixelFormat format, Rgb colour) {
  uint8_t bytes[4];
  if (format == FakePixelFormat::Bgra) {
    bytes[0] = colour.blue;
    bytes[1] = colour.green;
    bytes[2] = colour.red;
    bytes[3] = 255;
  } else {
    const double kr = format == FakePixelFormat::Uyvy709 ? 0.2126 : 0.299;
    const double kb = format == FakePixelFormat::Uyvy709 ? 0.0722 : 0.114;
    const double y = kr * colour.red + (1.0 - kr - kb) * colour.green + kb * colour.blue;
    const uint8_t luma = ClampToByte(y);
    bytes[0] = ClampToByte(128.0 + (colour.blue - y) / (2.0 * (1.0 - kb)));
    bytes[1] = luma;
    bytes[2] = ClampToByte(128.0 + (colour.red - y) / (2.0 * (1.0 - kr)));
    bytes[3] = luma;
  }
  uint32_t unit;
  std::memcpy(&unit, bytes, sizeof unit);
  return unit;
}

// Rectangles in a picture of the host's pixel format. UYVY pictures are drawn in whole pixel
// pairs: a rectangle's left and right edges move to even columns.
class Canvas {
 public:
  Canvas(uint8_t* pixels, int width, int height, FakePixelFormat format)
      : _pixels(pixels),
        _width(width),
        _height(height),
        _format(format),
        _pixelsPerUnit(format == FakePixelFormat::Bgra ? 1 : 2),
        _rowBytes(static_cast<size_t>(width) * (format == FakePixelFormat::Bgra ? 4 : 2)) {}

  void Fill(int x, int y, int width, int height, Rgb colour) {
    const int left = std::clamp(x, 0, _width) / _pixelsPerUnit;
    const int right = std::clamp(x + width, 0, _width) / _pixelsPerUnit;
    const int top = std::clamp(y, 0, _height);
    const int bottom = std::clamp(y + height, 0, _height);
    if (left >= right || top >= bottom) return;
    const uint32_t unit = MakeUnit(_format, colour);
    for (int row = top; row < bottom; ++row) {
      uint8_t* start = _pixels + static_cast<size_t>(row) * _rowBytes + static_cast<size_t>(left) * 4;
      for (int i = 0; i < right - left; ++i) std::memcpy(start + static_cast<size_t>(i) * 4, &unit, 4);
    }
  }

  int Width() const { return _width; }
  int Height() const { return _height; }

 private:
  uint8_t* const _pixels;
  const int _width;
  const int _height;
  const FakePixelFormat _format;
  const int _pixelsPerUnit;
  const size_t _rowBytes;
};

class TestPatternImp final : public TestPattern {
 public:
  TestPatternImp(FakePixelFormat format, int width, int height)
      : _format(format),
        _width(width),
        _height(height),
        _bytes(static_cast<size_t>(width) * height * (format == FakePixelFormat::Bgra ? 4 : 2)),
        _background(_bytes) {
    DrawBackground();
  }

  void Draw(uint8_t* pixels, int64_t frameNumber) override {
    std::memcpy(pixels, _background.data(), _bytes);
    Canvas canvas(pixels, _width, _height, _format);
    DrawMovingBar(canvas, frameNumber);
    DrawCounter(canvas, frameNumber);
    DrawIdBlocks(canvas, static_cast<uint32_t>(frameNumber & ((1 << kIdBitCount) - 1)));
  }

 private:
  // Grey above, the bars over the lower third.
  void DrawBackground() {
    Canvas canvas(_background.data(), _width, _height, _format);
    canvas.Fill(0, 0, _width, _height, kBackground);
    const int barsTop = _height * 2 / 3;
    for (size_t i = 0; i < kBars.size(); ++i) {
      const int left = static_cast<int>(_width * i / kBars.size());
      const int right = static_cast<int>(_width * (i + 1) / kBars.size());
      canvas.Fill(left, barsTop, right - left, _height - barsTop, kBars[i]);
    }
  }

  // A white bar that crosses the picture once every four seconds at 30 frames a second.
  void DrawMovingBar(Canvas& canvas, int64_t frameNumber) {
    const int barWidth = std::max(2, _width / 48);
    const int travel = _width - barWidth;
    const int step = std::max(1, travel / 120);
    const int x = static_cast<int>((frameNumber * step) % std::max(1, travel));
    canvas.Fill(x, _height / 3, barWidth, _height / 3, kWhite);
  }

  // The frame number in seven-segment digits, white on black, in the middle of the picture.
  void DrawCounter(Canvas& canvas, int64_t frameNumber) {
    const int digitHeight = _height / 6;
    const int digitWidth = digitHeight / 2;
    const int thickness = std::max(2, digitHeight / 10);
    const int gap = digitWidth / 3;
    const int totalWidth = kCounterDigits * digitWidth + (kCounterDigits - 1) * gap;
    const int left = (_width - totalWidth) / 2;
    const int top = (_height - digitHeight) / 2 - digitHeight / 2;
    canvas.Fill(left - gap, top - gap, totalWidth + 2 * gap, digitHeight + 2 * gap, kBlack);
    std::string digits = std::to_string(frameNumber % 10'000'000);
    digits.insert(0, kCounterDigits - digits.size(), '0');
    for (int i = 0; i < kCounterDigits; ++i) {
      DrawDigit(canvas, digits[i] - '0', left + i * (digitWidth + gap), top, digitWidth, digitHeight, thickness);
    }
  }

  static void DrawDigit(Canvas& canvas, int digit, int x, int y, int width, int height, int thickness) {
    const uint8_t segments = kDigitSegments[digit];
    const int half = height / 2;
    auto on = [&](int segment) { return (segments >> segment) & 1; };
    if (on(0)) canvas.Fill(x, y, width, thickness, kWhite);
    if (on(1)) canvas.Fill(x + width - thickness, y, thickness, half, kWhite);
    if (on(2)) canvas.Fill(x + width - thickness, y + half, thickness, height - half, kWhite);
    if (on(3)) canvas.Fill(x, y + height - thickness, width, thickness, kWhite);
    if (on(4)) canvas.Fill(x, y + half, thickness, height - half, kWhite);
    if (on(5)) canvas.Fill(x, y, thickness, half, kWhite);
    if (on(6)) canvas.Fill(x, y + half - thickness / 2, width, thickness, kWhite);
  }

  void DrawIdBlocks(Canvas& canvas, uint32_t id) {
    auto block = [&](int index, Rgb colour) {
      const int left = index * kIdBlockSize * _width / kReferenceWidth;
      const int right = (index + 1) * kIdBlockSize * _width / kReferenceWidth;
      canvas.Fill(left, 0, right - left, kIdBlockSize * _height / kReferenceHeight, colour);
    };
    block(0, kWhite);
    for (int bit = 0; bit < kIdBitCount; ++bit) block(bit + 1, (id >> bit) & 1 ? kWhite : kBlack);
    block(kIdBlockCount - 1, kBlack);
  }

  const FakePixelFormat _format;
  const int _width;
  const int _height;
  const size_t _bytes;
  std::vector<uint8_t> _background;
};

}  // namespace

std::unique_ptr<TestPattern> CreateTestPatternUp(FakePixelFormat format, int width, int height) {
  return std::make_unique<TestPatternImp>(format, width, height);
}

}  // namespace Tamsel::OpenIOHost
