// How the capture stream renders the project window: at the stream's frame rate, as 1920x1080 BGRA,
// the window fitted into the picture with its aspect kept and centred.
#pragma once

#include <cstdint>
#include <optional>

#include "06-Common/GuiStreamerNative.h"

namespace Tamsel::GuiStreamer {

inline constexpr int kCapturePictureWidth = 1920;
inline constexpr int kCapturePictureHeight = 1080;

// Where a window of `windowWidth` x `windowHeight` lands in the picture: scaled to fit, aspect
// kept, centred, every edge rounded to the nearest pixel (halves away from zero). None for a window
// of 1 pixel or less in either direction.
std::optional<NativeRect> MakeDestinationRectQ(double windowWidth, double windowHeight);

// A stream configuration for the frame duration `frameDurationNumerator` /
// `frameDurationDenominator` seconds and the project window (null when it is unknown).
NativeStreamConfig CreateNativeStreamConfig(int64_t frameDurationNumerator, int64_t frameDurationDenominator,
                                            const NativeWindow* projectWindowQ);

}  // namespace Tamsel::GuiStreamer
