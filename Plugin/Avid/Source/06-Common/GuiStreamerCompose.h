// The picture of a capture stream: the window's pixels scaled into their destination rectangle of
// a fixed-size BGRA canvas, the rest black, every pixel opaque.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "06-Common/GuiStreamerNative.h"

namespace Tamsel::GuiStreamer {

// A window image as the window system hands it over: 32-bit pixels in B, G, R, X order.
struct WindowImage {
  const uint8_t* pixels = nullptr;
  size_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
};

class PictureComposer {
 public:
  // A black opaque canvas of `width` x `height`.
  PictureComposer(int width, int height);

  // Renders `image` into the canvas at `destinationRectQ` (the whole canvas when none; a rectangle
  // that reaches outside the canvas is cut to it). The window's fourth byte is not alpha: every
  // pixel comes out opaque.
  void Compose(const WindowImage& image, const std::optional<NativeRect>& destinationRectQ);

  const uint8_t* GetPixels() const { return _canvas.data(); }
  size_t GetBytesPerRow() const { return static_cast<size_t>(_width) * 4; }
  size_t GetByteCount() const { return _canvas.size(); }
  int GetWidth() const { return _width; }
  int GetHeight() const { return _height; }

 private:
  NativeRect ClipToCanvas(const std::optional<NativeRect>& destinationRectQ) const;
  void FillBars(const NativeRect& rect);

  int _width;
  int _height;
  std::vector<uint8_t> _canvas;
  // The rectangle the bars around it were drawn for; they stay until it changes.
  std::optional<NativeRect> _barsRectQ;
  // One row of 0xFF, the alpha source for libyuv.
  std::vector<uint8_t> _opaqueRow;
};

}  // namespace Tamsel::GuiStreamer
