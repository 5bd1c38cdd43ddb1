// The editor's picture descriptions (format and size) given to conversion: every size is converted
// without reading or writing outside the two pictures, and either the whole 1920x1080 output is
// written or the picture is refused, so nothing of a pooled buffer's earlier picture goes out.
//
// The target's own code, which makes the pictures and checks the output, is built without the
// fuzzer's coverage feedback: only the conversion's branches steer the fuzzer, and the pictures are
// made and checked in bulk, with copies and a library's vector rows, so that each input takes about
// as long as its conversion.
#include <libyuv/planar_functions.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "02-Frame/VideoFrameBuffer.h"
#include "02-Frame/VideoFrameBufferFuncs-Avid.h"
#include "FuzzCheck.h"
#include "FuzzInputs.h"

namespace {

using namespace Tamsel;

constexpr size_t kMaxHostByteCount = static_cast<size_t>(Fuzz::kMaxPictureConversionPixelCount) * 4;
constexpr size_t kOutputPixelCount = static_cast<size_t>(kOutputByteCount) / 4;

std::string Describe(SupportedVideoFormat format, VideoSize size) {
  return "format " + std::to_string(static_cast<int>(format)) + " size " + std::to_string(size.width) + "x" +
         std::to_string(size.height);
}

// The bytes that fill the host picture over and over: the pattern, or a count from 0 when it is
// empty. For BGRA it is repeated up to a whole number of pixels and every pixel is made opaque, so
// that any transparent pixel in the output is one that was not written.
__attribute__((no_sanitize("coverage"))) std::vector<uint8_t> MakePeriod(const std::vector<uint8_t>& pattern,
                                                                         bool isBgra) {
  std::vector<uint8_t> period = pattern;
  if (period.empty()) {
    period.resize(256);
    for (size_t i = 0; i < period.size(); ++i) period[i] = static_cast<uint8_t>(i);
  }
  if (!isBgra) return period;
  while (period.size() % 4 != 0) period.insert(period.end(), pattern.begin(), pattern.end());
  for (size_t alpha = 3; alpha < period.size(); alpha += 4) period[alpha] = 0xff;
  return period;
}

// The host picture, of exactly `byteCount` bytes filled with `period` over and over. Its buffer is
// kept from one input to the next (a fresh 8 MB block for each input cost more than the conversion),
// and everything in it beyond the picture is made unaddressable, so that a read past the picture is
// caught as in a block of its own size.
__attribute__((no_sanitize("coverage"))) const uint8_t* MakeHostPicture(const std::vector<uint8_t>& period,
                                                                        size_t byteCount) {
  static const std::unique_ptr<uint8_t[]> sBuffer(new uint8_t[kMaxHostByteCount]);
  uint8_t* picture = sBuffer.get();
  ASAN_UNPOISON_MEMORY_REGION(picture, kMaxHostByteCount);
  ASAN_POISON_MEMORY_REGION(picture + byteCount, kMaxHostByteCount - byteCount);
  size_t filled = std::min(period.size(), byteCount);
  std::memcpy(picture, period.data(), filled);
  // Each copy doubles the whole periods already in place.
  while (filled < byteCount) {
    const size_t copied = std::min(filled, byteCount - filled);
    std::memcpy(picture + filled, picture, copied);
    filled += copied;
  }
  return picture;
}

// Whether every pixel of a 1920x1080 BGRA picture is opaque: its alpha bytes are taken out in one
// vector pass and compared with an opaque plane.
__attribute__((no_sanitize("coverage"))) bool IsEveryPixelOpaque(const uint8_t* bgra) {
  static const std::vector<uint8_t> sOpaque(kOutputPixelCount, 0xff);
  static std::vector<uint8_t> sAlpha(kOutputPixelCount);
  libyuv::ARGBExtractAlpha(bgra, kOutputVideoSize.width * 4, sAlpha.data(), kOutputVideoSize.width,
                           kOutputVideoSize.width, kOutputVideoSize.height);
  return std::memcmp(sAlpha.data(), sOpaque.data(), kOutputPixelCount) == 0;
}

}  // namespace

extern "C" __attribute__((no_sanitize("coverage"))) int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fuzz::PictureConversionInput input = Fuzz::ReadPictureConversionInput(data, size);
  const auto format = static_cast<SupportedVideoFormat>(input.format);
  VideoSize hostSize;
  hostSize.width = input.width;
  hostSize.height = input.height;

  const bool isBgra = format == SupportedVideoFormat::BGRA;
  const size_t hostByteCount = static_cast<size_t>(hostSize.width) * hostSize.height * (isBgra ? 4 : 2);
  const uint8_t* hostPixels = MakeHostPicture(MakePeriod(input.pattern, isBgra), hostByteCount);

  static VideoFrameBuffer sOutput;
  sOutput.Set2(static_cast<size_t>(kOutputByteCount), kOutputVideoSize);
  auto* output = reinterpret_cast<uint8_t*>(sOutput.GetMutableBytes());
  std::memset(output, 0, static_cast<size_t>(kOutputByteCount));  // the last picture, marked transparent

  // A picture that cannot be scaled is refused; its frame is dropped, nothing of it goes out.
  if (!FillVideoFrameBuffer_From_HostPixels(format, hostPixels, hostSize, sOutput)) {
    TAMSEL_FUZZ_RULE(hostSize.width > 32768 || hostSize.height > 32768, Describe(format, hostSize));
    return 0;
  }
  TAMSEL_FUZZ_RULE(sOutput.GetSize() == kOutputVideoSize, Describe(format, hostSize));
  TAMSEL_FUZZ_RULE(static_cast<int64_t>(sOutput.GetByteCount()) == kOutputByteCount, Describe(format, hostSize));
  TAMSEL_FUZZ_RULE(IsEveryPixelOpaque(output), Describe(format, hostSize));
  return 0;
}
