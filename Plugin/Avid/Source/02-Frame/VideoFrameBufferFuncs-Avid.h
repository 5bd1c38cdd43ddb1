// Conversion of the editor's pictures into the one picture format of the plug-in: 8-bit BGRA,
// 1920x1080, rows of 7680 bytes one right after another.
//
// UYVY pictures are colour-converted with libyuv (BT.709 or BT.601, full-range tables), BGRA
// pictures are copied. A picture of another size is scaled without filtering to fit inside
// 1920x1080 with its aspect kept, centred, and opaque black bars fill the rest, so nothing of a
// pooled buffer's earlier contents survives.
#pragma once

#include <cstdint>

#include "02-Frame/VideoFrameBuffer.h"

namespace HWSDK {
class IVideo_Buffer;
}

namespace Tamsel {

// The host picture formats the plug-in accepts (values as the device control stores them).
enum class SupportedVideoFormat : int {
  CbYCrY_709 = 0,  // 8-bit UYVY, BT.709 colours
  CbYCrY_601 = 1,  // 8-bit UYVY, BT.601 colours
  BGRA = 2,        // 8-bit BGRA
};

inline constexpr VideoSize kOutputVideoSize{1920, 1080};
inline constexpr int64_t kOutputRowByteCount = 1920 * 4;
inline constexpr int64_t kOutputByteCount = kOutputRowByteCount * 1080;

// Where a picture of another size lands inside the output, in pixels.
struct ScalingInfo {
  int64_t dstRowByteCount = kOutputRowByteCount;
  int64_t scaledWidth = 0;
  int64_t scaledHeight = 0;
  int64_t left = 0;
  int64_t right = 0;
  int64_t top = 0;
  int64_t bottom = 0;
};

ScalingInfo MakeScalingInfo(VideoSize hostSize);

// Colour-converts a UYVY picture whose rows follow one another into a BGRA picture of the same size
// (rows of width x 4 bytes). Reads and writes nothing outside the two pictures.
void ConvertPixels_CbYCrY_To_Bgra(SupportedVideoFormat format, const uint8_t* src, uint8_t* dst,
                                  VideoSize size);

// Fills `output` with the 1920x1080 BGRA form of the host picture at `hostPixels` (rows one right
// after another, `hostSize` valid). The buffer's debug id and use count are left alone. False when
// the picture cannot be scaled; `output` then holds nothing of it.
[[nodiscard]] bool FillVideoFrameBuffer_From_HostPixels(SupportedVideoFormat format, const uint8_t* hostPixels,
                                          VideoSize hostSize, VideoFrameBuffer& output);

// Converts the picture of a host video buffer (of `hostSize`) into a pooled 1920x1080 BGRA buffer
// that carries `debugId` and one counted use, for the caller to adopt. Null when the buffer does not
// tell where its pixels are or its picture cannot be scaled; reporting the buffer complete is the
// caller's task either way.
VideoFrameBufferSp Make_VideoFrameBufferSp_From_HostVideoBuffer(SupportedVideoFormat format,
                                                                HWSDK::IVideo_Buffer* hostVideoBuffer,
                                                                VideoSize hostSize, int64_t debugId);

// Frees every intermediate picture kept for UYVY pictures of another size. Safe at any time: a
// conversion running meanwhile returns its own intermediate picture to the pool afterwards.
void ClearIntermediateVideoFrameBufferCache();

}  // namespace Tamsel
