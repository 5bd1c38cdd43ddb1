/*
 * Turns a window picture into a picture of fixed size, then into an opaque frame. Compose cuts the
 * destination to the canvas, then either hands the window's own pixels straight through or draws
 * them into the canvas, which is kept between calls together with the rectangle its bars were
 * drawn for. Neither path sets alpha; CopyBgraPictureOpaque does that while packing the rows.
 */
#include "06-Common/GuiStreamerCompose.h"

#include <emmintrin.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

#include "01-Base1/Check.h"

namespace Tamsel::GuiStreamer {

namespace {

constexpr uint32_t kOpaqueBlack = 0xFF000000u;

// A frame is 8 MB: copying it and setting alpha in separate passes would read and write it twice,
// and the compiler does not vectorise the plain loop at our optimisation level. Four pixels at a
// time with SSE2, which every x86-64 processor has.
void CopyRowOpaque(const uint8_t* source, uint8_t* destination, int width) {
  // On little-endian x86 the top byte of the mask is the fourth in memory, so the OR sets alpha
  // and leaves B, G and R alone.
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(kOpaqueBlack));
  int x = 0;
  for (; x + 4 <= width; x += 4) {
    __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 4 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 4 * x), _mm_or_si128(pixels, alpha));
  }
  // The last width % 4 pixels: at width 1922 the loop above ends at x = 1920 and two are left.
  // Another group of four would run past the row.
  for (; x < width; ++x) {
    uint32_t pixel;
    std::memcpy(&pixel, source + 4 * x, 4);
    pixel |= kOpaqueBlack;
    std::memcpy(destination + 4 * x, &pixel, 4);
  }
}

}  // namespace

PictureComposer::PictureComposer(int width, int height)
    : _width(width), _height(height), _canvas(static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
  Check(width > 0 && height > 0);
}

NativeRect PictureComposer::Place(const std::optional<NativeRect>& destinationRectQ) const {
  if (!destinationRectQ) return NativeRect{0, 0, _width, _height};
  int left = std::clamp(destinationRectQ->x, 0, _width);
  int top = std::clamp(destinationRectQ->y, 0, _height);
  // With left as lower bound the width never goes negative. On a 1920 canvas, x = -100 and width
  // 500 give left 0, right 400; x = 2000 and width 100 give 1920 and 1920, an empty rectangle.
  int right = std::clamp(destinationRectQ->x + destinationRectQ->width, left, _width);
  int bottom = std::clamp(destinationRectQ->y + destinationRectQ->height, top, _height);
  return NativeRect{left, top, right - left, bottom - top};
}

void PictureComposer::FillBars(const NativeRect& rect) {
  // An empty _barsRectQ equals no rectangle, so the first call always fills.
  if (_barsRectQ == rect) return;
  // The whole canvas: the rectangle itself is drawn over right after.
  libyuv::ARGBRect(_canvas.data(), static_cast<int>(GetBytesPerRow()), 0, 0, _width, _height, kOpaqueBlack);
  _barsRectQ = rect;
}

BgraImage PictureComposer::Compose(const BgraImage& window, const std::optional<NativeRect>& destinationRectQ) {
  Check(window.pixels);
  Check(window.width > 0 && window.height > 0);
  NativeRect rect = Place(destinationRectQ);
  if (rect == NativeRect{0, 0, window.width, window.height} && rect.width == _width && rect.height == _height) {
    return window;  // nothing to place or scale
  }
  FillBars(rect);
  BgraImage canvas{_canvas.data(), GetBytesPerRow(), _width, _height};
  // FillBars has already run, so an empty rectangle yields plain black rather than an earlier
  // picture.
  if (rect.width == 0 || rect.height == 0) return canvas;
  const int stride = static_cast<int>(GetBytesPerRow());
  uint8_t* destination = _canvas.data() + static_cast<size_t>(rect.y) * GetBytesPerRow() + static_cast<size_t>(rect.x) * 4;
  if (rect.width == window.width && rect.height == window.height) {
    libyuv::ARGBCopy(window.pixels, static_cast<int>(window.bytesPerRow), destination, stride, rect.width, rect.height);
  } else {
    libyuv::ARGBScale(window.pixels, static_cast<int>(window.bytesPerRow), window.width, window.height, destination,
                      stride, rect.width, rect.height, libyuv::kFilterBilinear);
  }
  return canvas;
}

void CopyBgraPictureOpaque(const BgraImage& source, uint8_t* destination) {
  size_t rowByteCount = static_cast<size_t>(source.width) * 4;
  for (int row = 0; row < source.height; ++row) {
    // Source rows may be padded, so each side advances by its own stride.
    CopyRowOpaque(source.pixels + row * source.bytesPerRow, destination + row * rowByteCount, source.width);
  }
}

}  // namespace Tamsel::GuiStreamer
