#include "06-Common/GuiStreamerCompose.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

#include "01-Base1/Check.h"

namespace Tamsel::GuiStreamer {

namespace {

constexpr uint32_t kOpaqueBlack = 0xFF000000u;

// One row of the window's size: the pixels with their fourth byte set to 0xFF, in one pass.
void CopyRowOpaque(const uint8_t* source, uint8_t* destination, int width) {
  for (int x = 0; x < width; ++x) {
    uint32_t pixel;
    std::memcpy(&pixel, source + 4 * x, 4);
    pixel |= kOpaqueBlack;
    std::memcpy(destination + 4 * x, &pixel, 4);
  }
}

}  // namespace

PictureComposer::PictureComposer(int width, int height)
    : _width(width),
      _height(height),
      _canvas(static_cast<size_t>(width) * static_cast<size_t>(height) * 4),
      _opaqueRow(static_cast<size_t>(width), 0xFF) {
  Check(width > 0 && height > 0);
  libyuv::ARGBRect(_canvas.data(), static_cast<int>(GetBytesPerRow()), 0, 0, _width, _height, kOpaqueBlack);
}

NativeRect PictureComposer::ClipToCanvas(const std::optional<NativeRect>& destinationRectQ) const {
  if (!destinationRectQ) return NativeRect{0, 0, _width, _height};
  int left = std::clamp(destinationRectQ->x, 0, _width);
  int top = std::clamp(destinationRectQ->y, 0, _height);
  int right = std::clamp(destinationRectQ->x + destinationRectQ->width, left, _width);
  int bottom = std::clamp(destinationRectQ->y + destinationRectQ->height, top, _height);
  return NativeRect{left, top, right - left, bottom - top};
}

void PictureComposer::FillBars(const NativeRect& rect) {
  if (_barsRectQ == rect) return;
  // The whole canvas: the rectangle itself is drawn over right after.
  libyuv::ARGBRect(_canvas.data(), static_cast<int>(GetBytesPerRow()), 0, 0, _width, _height, kOpaqueBlack);
  _barsRectQ = rect;
}

void PictureComposer::Compose(const WindowImage& image, const std::optional<NativeRect>& destinationRectQ) {
  Check(image.pixels);
  Check(image.width > 0 && image.height > 0);
  NativeRect rect = ClipToCanvas(destinationRectQ);
  FillBars(rect);
  if (rect.width == 0 || rect.height == 0) return;

  const int stride = static_cast<int>(GetBytesPerRow());
  uint8_t* destination = _canvas.data() + static_cast<size_t>(rect.y) * GetBytesPerRow() + static_cast<size_t>(rect.x) * 4;
  if (rect.width == image.width && rect.height == image.height) {
    // The common case of a window that fits: no scaling, one pass.
    for (int row = 0; row < rect.height; ++row) {
      CopyRowOpaque(image.pixels + row * image.bytesPerRow, destination + row * stride, rect.width);
    }
    return;
  }
  libyuv::ARGBScale(image.pixels, static_cast<int>(image.bytesPerRow), image.width, image.height, destination,
                    stride, rect.width, rect.height, libyuv::kFilterBilinear);
  libyuv::ARGBCopyYToAlpha(_opaqueRow.data(), 0, destination, stride, rect.width, rect.height);
}

}  // namespace Tamsel::GuiStreamer
