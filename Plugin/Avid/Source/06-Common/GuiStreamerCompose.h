// The picture of a capture stream: the window's pixels scaled into their destination rectangle of
// a fixed-size BGRA canvas, the rest black.
//
// The fourth byte of every pixel is left as the window system gives it (X leaves it 0): whoever
// copies the picture into a frame makes it opaque in the same pass (CopyBgraPictureOpaque).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "06-Common/GuiStreamerNative.h"

namespace Tamsel::GuiStreamer {

// A view of 32-bit pixels in B, G, R, X order, `bytesPerRow` apart.
struct BgraImage {
  const uint8_t* pixels = nullptr;
  size_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
};

class PictureComposer {
 public:
  // A black canvas of `width` x `height`.
  PictureComposer(int width, int height);

  // The picture with `window` at `destinationRectQ` (the whole canvas when none; a rectangle that
  // reaches outside the canvas is cut to it): the window itself when it fills the picture as it is,
  // else the canvas with the window scaled into it. Valid until the next call or the window's
  // pixels change.
  BgraImage Compose(const BgraImage& window, const std::optional<NativeRect>& destinationRectQ);

  // Where the window goes in the picture: `destinationRectQ` cut to the canvas, or the whole
  // canvas when none.
  NativeRect Place(const std::optional<NativeRect>& destinationRectQ) const;

 private:
  void FillBars(const NativeRect& rect);
  size_t GetBytesPerRow() const { return static_cast<size_t>(_width) * 4; }

  int _width;
  int _height;
  std::vector<uint8_t> _canvas;
  // The rectangle the bars around it were drawn for; they stay until it changes.
  std::optional<NativeRect> _barsRectQ;
};

// Copies a picture into `destination` with its rows one right after another (width x 4 bytes
// each) and every pixel made opaque, in one pass.
void CopyBgraPictureOpaque(const BgraImage& source, uint8_t* destination);

}  // namespace Tamsel::GuiStreamer
