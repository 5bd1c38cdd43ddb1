/*
 * Works out where the project window lands in the fixed-size capture picture and builds the stream
 * configuration around it. The configuration passes on only the window's size, so moving the
 * window changes nothing.
 */
#include "06-Common/GuiStreamerStreamConfig.h"

#include <algorithm>
#include <cmath>

namespace Tamsel::GuiStreamer {

std::optional<NativeRect> MakeDestinationRectQ(double windowWidth, double windowHeight) {
  // Written as a negated "greater than" so that NaN also gives none.
  if (!(windowWidth > 1.0 && windowHeight > 1.0)) return std::nullopt;
  constexpr double kWidth = kCapturePictureWidth;
  constexpr double kHeight = kCapturePictureHeight;
  // std::round takes halves away from zero: a 1919 pixel wide window sits at x = 1, not 0.
  double width = 0;
  double height = 0;
  // Windows that fit are enlarged until one side fills the picture; larger ones are shrunk by the
  // side that exceeds it most.
  if (windowWidth <= kWidth && windowHeight <= kHeight) {
    double scale = std::min(kHeight / windowHeight, kWidth / windowWidth);
    width = std::min(std::round(windowWidth * scale), kWidth);
    height = windowHeight * scale;
  } else {
    double scale = std::max(windowWidth / kWidth, windowHeight / kHeight);
    width = std::min(std::round(windowWidth / scale), kWidth);
    height = windowHeight / scale;
  }
  height = std::min(std::round(height), kHeight);
  return NativeRect{static_cast<int>(std::round((kWidth - width) * 0.5)),
                    static_cast<int>(std::round((kHeight - height) * 0.5)), static_cast<int>(width),
                    static_cast<int>(height)};
}

NativeStreamConfig CreateNativeStreamConfig(int64_t frameDurationNumerator, int64_t frameDurationDenominator,
                                            const NativeWindow* projectWindowQ) {
  NativeStreamConfig config;
  config.frameIntervalValue = frameDurationNumerator;
  // The denominator must fit into 32 bits.
  config.frameIntervalTimescale = static_cast<int32_t>(frameDurationDenominator);
  config.width = kCapturePictureWidth;
  config.height = kCapturePictureHeight;
  // Without a window the rectangle stays empty; the remaining fields don't depend on it.
  if (projectWindowQ) {
    NativeRect frame = projectWindowQ->GetFrame();
    config.destinationRectQ = MakeDestinationRectQ(frame.width, frame.height);
  }
  return config;
}

}  // namespace Tamsel::GuiStreamer
