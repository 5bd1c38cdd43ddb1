#include "02-Frame/VideoFrameBufferFuncs-Avid.h"

#include <libyuv/convert_argb.h>
#include <libyuv/cpu_id.h>
#include <libyuv/planar_functions.h>
#include <libyuv/row.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "02-Frame/BufferedVideoFrame.h"
#include "01-Base1/MappedPages.h"
#include "HWSDK/IVideo_Buffer.h"

namespace Tamsel {

namespace {

constexpr uint32_t kOpaqueBlack = 0xff000000;  // B, G, R = 0, A = 255 in memory order
// libyuv's scaler refuses pictures with a side longer than this.
constexpr int kMaxScaledSide = 32768;

// Intermediate BGRA pictures of the host's size, for UYVY pictures of another size, in pages of
// their own as the pictures are. The mutex is held only to take a picture out or put it back, never
// while converting.
using IntermediateBuffer = std::vector<uint8_t, MappedPageAllocator<uint8_t>>;
std::vector<IntermediateBuffer> sCached_Bgra_IntermediateBuffers;
std::mutex sBgra_IntermediateBuffer_CacheMutex;

const libyuv::YuvConstants* YuvConstantsFor(SupportedVideoFormat format) {
  return format == SupportedVideoFormat::CbYCrY_601 ? &libyuv::kYuvJPEGConstants
                                                     : &libyuv::kYuvF709Constants;
}

using UyvyToArgbRowFunction = void (*)(const uint8_t*, uint8_t*, const libyuv::YuvConstants*, int);

// The best row function for rows of `width` pixels on this processor: the plain vector rows need
// whole steps (8 pixels for SSSE3, 16 for AVX2), the "Any" rows finish a partial step in a scratch
// buffer, and the C row handles everything.
UyvyToArgbRowFunction ChooseUyvyToArgbRow(int width) {
  UyvyToArgbRowFunction row = libyuv::UYVYToARGBRow_C;
  if (libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3)) {
    row = width % 8 == 0 ? libyuv::UYVYToARGBRow_SSSE3 : libyuv::UYVYToARGBRow_Any_SSSE3;
  }
  if (libyuv::TestCpuFlag(libyuv::kCpuHasAVX2)) {
    row = width % 16 == 0 ? libyuv::UYVYToARGBRow_AVX2 : libyuv::UYVYToARGBRow_Any_AVX2;
  }
  return row;
}

// The general conversion, for pictures that the fast path cannot take. Both pictures are contiguous,
// so they are converted as one long row, in pieces that fit the row functions' int width.
void UyvyToArgbMatrix(const uint8_t* src, uint8_t* dst, const libyuv::YuvConstants* constants,
                      int64_t pixelCount) {
  constexpr int64_t kMaxPiecePixelCount = int64_t{1} << 30;  // even, and a multiple of every step
  while (pixelCount > 1) {
    // A UYVY pixel pair is four bytes; a lone last pixel has only its U and Y in the picture.
    const int width = static_cast<int>(std::min(pixelCount, kMaxPiecePixelCount) & ~int64_t{1});
    ChooseUyvyToArgbRow(width)(src, dst, constants, width);
    src += int64_t{width} * 2;
    dst += int64_t{width} * 4;
    pixelCount -= width;
  }
  if (pixelCount == 1) {
    // Rows are read in pairs; reading the missing V would go one byte past the picture.
    const uint8_t pair[4] = {src[0], src[1], 128, src[1]};
    uint8_t argb[8];
    libyuv::UYVYToARGBRow_C(pair, argb, constants, 2);
    std::memcpy(dst, argb, 4);
  }
}

void ApplyPadding(uint8_t* dst, const ScalingInfo& info) {
  const int stride = static_cast<int>(info.dstRowByteCount);
  if (info.left > 0 || info.right > 0) {
    if (info.left > 0) {
      libyuv::ARGBRect(dst, stride, 0, 0, static_cast<int>(info.left), 1080, kOpaqueBlack);
    }
    if (info.right > 0) {
      libyuv::ARGBRect(dst, stride, static_cast<int>(info.scaledWidth + info.left), 0,
                       static_cast<int>(info.right), 1080, kOpaqueBlack);
    }
  } else {
    if (info.top > 0) {
      libyuv::ARGBRect(dst, stride, 0, 0, 1920, static_cast<int>(info.top), kOpaqueBlack);
    }
    if (info.bottom > 0) {
      libyuv::ARGBRect(dst, stride, 0, static_cast<int>(info.scaledHeight + info.top), 1920,
                       static_cast<int>(info.bottom), kOpaqueBlack);
    }
  }
}

// Scales a BGRA picture of the host's size (rows of width x 4 bytes) into its place in the output,
// then fills the bars around it. False when the scaler refuses the picture: the output then holds no
// picture of it, only whatever it held before.
bool ScaleBgraIntoOutput(const uint8_t* src, VideoSize srcSize, uint8_t* dst) {
  const ScalingInfo info = MakeScalingInfo(srcSize);
  const int stride = static_cast<int>(info.dstRowByteCount);
  uint8_t* placed = dst;
  int dstWidth = 1920;
  int dstHeight = 1080;
  if (info.scaledWidth < 1920) {
    placed += info.left * 4;
    dstWidth = static_cast<int>(info.scaledWidth);
  } else {
    placed += info.top * info.dstRowByteCount;
    dstHeight = static_cast<int>(info.scaledHeight);
  }
  const int result = libyuv::ARGBScale(src, srcSize.width * 4, srcSize.width, srcSize.height, placed, stride,
                                       dstWidth, dstHeight, libyuv::kFilterNone);
  if (result != 0) return false;
  ApplyPadding(dst, info);
  return true;
}

bool CanScaleHostPicture(VideoSize hostSize) {
  return hostSize.width <= kMaxScaledSide && hostSize.height <= kMaxScaledSide;
}

IntermediateBuffer TakeIntermediateBuffer() {
  std::lock_guard cacheLock(sBgra_IntermediateBuffer_CacheMutex);
  if (sCached_Bgra_IntermediateBuffers.empty()) {
    return {};
  }
  IntermediateBuffer buffer = std::move(sCached_Bgra_IntermediateBuffers.back());
  sCached_Bgra_IntermediateBuffers.pop_back();
  return buffer;
}

void ReturnIntermediateBuffer(IntermediateBuffer buffer) {
  std::lock_guard cacheLock(sBgra_IntermediateBuffer_CacheMutex);
  sCached_Bgra_IntermediateBuffers.push_back(std::move(buffer));
}

bool ConvertBufferFrom_CbYCrY_To_Bgra_DifferentSizes(SupportedVideoFormat format, const uint8_t* src,
                                                     VideoSize srcSize, uint8_t* dst) {
  IntermediateBuffer intermediate = TakeIntermediateBuffer();
  intermediate.resize(static_cast<size_t>(srcSize.width) * static_cast<size_t>(srcSize.height) * 4);
  ConvertPixels_CbYCrY_To_Bgra(format, src, intermediate.data(), srcSize);
  const bool isScaled = ScaleBgraIntoOutput(intermediate.data(), srcSize, dst);
  ReturnIntermediateBuffer(std::move(intermediate));
  return isScaled;
}

}  // namespace

ScalingInfo MakeScalingInfo(VideoSize hostSize) {
  Check(IsVideoSizeValid(hostSize));
  const double hScale = 1080.0 / hostSize.height;
  const double wScale = 1920.0 / hostSize.width;
  const double scale = std::min(hScale, wScale);

  ScalingInfo info;
  info.scaledWidth = 1920;
  info.scaledHeight = 1080;
  if (hScale - wScale > 0.001) {
    info.scaledHeight = std::llround(scale * hostSize.height);
    info.scaledHeight = info.scaledHeight < 2 ? 1 : std::min<int64_t>(info.scaledHeight, 1080);
  } else if (wScale - hScale > 0.001) {
    info.scaledWidth = std::llround(scale * hostSize.width);
    info.scaledWidth = info.scaledWidth < 2 ? 1 : std::min<int64_t>(info.scaledWidth, 1920);
  }
  // Within 0.001 of the output's aspect the picture is stretched over the whole frame.
  info.left = (1920 - info.scaledWidth) / 2;
  info.right = 1920 - info.scaledWidth - info.left;
  info.top = (1080 - info.scaledHeight) / 2;
  info.bottom = 1080 - info.scaledHeight - info.top;
  return info;
}

void ConvertPixels_CbYCrY_To_Bgra(SupportedVideoFormat format, const uint8_t* src, uint8_t* dst,
                                  VideoSize size) {
  Check(IsVideoSizeValid(size));
  const libyuv::YuvConstants* constants = YuvConstantsFor(format);
  const int64_t pixelCount = static_cast<int64_t>(size.width) * size.height;
  // The fast path: the whole picture as one row in whole steps of 16 pixels. Every size the device
  // offers is a multiple of 16 pixels.
  if (libyuv::TestCpuFlag(libyuv::kCpuHasAVX2) && pixelCount % 16 == 0 && pixelCount <= INT32_MAX) {
    libyuv::UYVYToARGBRow_AVX2(src, dst, constants, static_cast<int>(pixelCount));
    return;
  }
  UyvyToArgbMatrix(src, dst, constants, pixelCount);
}

bool FillVideoFrameBuffer_From_HostPixels(SupportedVideoFormat format, const uint8_t* hostPixels,
                                          VideoSize hostSize, VideoFrameBuffer& output) {
  Check(hostPixels);
  Check(IsVideoSizeValid(hostSize));
  const bool sameSize = hostSize == kOutputVideoSize;
  // Refused before anything is allocated or read: the intermediate picture of an absurd size could
  // not be allocated, and the scaler would refuse it anyway.
  if (!sameSize && !CanScaleHostPicture(hostSize)) return false;
  output.Set2(static_cast<size_t>(kOutputByteCount), kOutputVideoSize);
  auto* dst = reinterpret_cast<uint8_t*>(output.GetMutableBytes());
  if (format == SupportedVideoFormat::BGRA) {
    if (!sameSize) return ScaleBgraIntoOutput(hostPixels, hostSize, dst);
    std::memcpy(dst, hostPixels, static_cast<size_t>(kOutputByteCount));
  } else {
    if (!sameSize) return ConvertBufferFrom_CbYCrY_To_Bgra_DifferentSizes(format, hostPixels, hostSize, dst);
    ConvertPixels_CbYCrY_To_Bgra(format, hostPixels, dst, hostSize);
  }
  return true;
}

VideoFrameBufferSp Make_VideoFrameBufferSp_From_HostVideoBuffer(SupportedVideoFormat format,
                                                                HWSDK::IVideo_Buffer* hostVideoBuffer,
                                                                VideoSize hostSize, int64_t debugId) {
  Check(hostVideoBuffer);
  // The editor's answers are outside input: a failure drops this one frame, it never ends the
  // process (the conversion may run on the muxer's thread, where nothing would catch a check).
  void* address = nullptr;
  uint32_t offset = 0;
  ACFRESULT result = hostVideoBuffer->GetDataAddress(&address);
  if (ACFSUCCEEDED(result)) {
    result = hostVideoBuffer->GetDataOffset(&offset);
  }
  if (ACFFAILED(result) || address == nullptr) {
    DebugLog("Tamsel::Make_VideoFrameBufferSp_From_HostVideoBuffer: frame {}: no picture address ({:#x})", debugId,
             static_cast<uint32_t>(result));
    return nullptr;
  }
  const auto* hostPixels = static_cast<const uint8_t*>(address) + offset;

  VideoFrameBufferSp bufferSp = ProvideVideoFrameBufferSp(debugId);
  if (!FillVideoFrameBuffer_From_HostPixels(format, hostPixels, hostSize, *bufferSp)) {
    DebugLog("Tamsel::Make_VideoFrameBufferSp_From_HostVideoBuffer: frame {}: a picture of {}x{} cannot be scaled",
             debugId, hostSize.width, hostSize.height);
    // The buffer holds no picture of this frame, only an earlier one: it goes back unsent.
    BufferedVideoFrame(std::move(bufferSp)).RecycleBufferIfLastUser();
    return nullptr;
  }
  return bufferSp;
}

void ClearIntermediateVideoFrameBufferCache() {
  std::lock_guard cacheLock(sBgra_IntermediateBuffer_CacheMutex);
  sCached_Bgra_IntermediateBuffers.clear();
}

}  // namespace Tamsel
