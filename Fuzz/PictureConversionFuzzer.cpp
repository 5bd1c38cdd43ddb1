// The editor's picture descriptions (format and size) given to conversion: every size is converted
// without reading or writing outside the two pictures, and either the whole 1920x1080 output is
// written or the picture is refused, so nothing of a pooled buffer's earlier picture goes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "02-Frame/VideoFrameBuffer.h"
#include "02-Frame/VideoFrameBufferFuncs-Avid.h"
#include "FuzzCheck.h"
#include "FuzzInputs.h"

namespace {

std::string Describe(Tamsel::SupportedVideoFormat format, Tamsel::VideoSize size) {
  return "format " + std::to_string(static_cast<int>(format)) + " size " + std::to_string(size.width) + "x" +
         std::to_string(size.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Tamsel;
  const Fuzz::PictureConversionInput input = Fuzz::ReadPictureConversionInput(data, size);
  const auto format = static_cast<SupportedVideoFormat>(input.format);
  VideoSize hostSize;
  hostSize.width = input.width;
  hostSize.height = input.height;
  const std::vector<uint8_t>& pattern = input.pattern;

  // Exactly the picture's bytes, so that a read beyond it is caught.
  const size_t bytesPerPixel = format == SupportedVideoFormat::BGRA ? 4 : 2;
  std::vector<uint8_t> hostPixels(static_cast<size_t>(hostSize.width) * hostSize.height * bytesPerPixel);
  for (size_t i = 0; i < hostPixels.size(); ++i) {
    hostPixels[i] = pattern.empty() ? static_cast<uint8_t>(i) : pattern[i % pattern.size()];
    // Opaque host pixels: any transparent pixel in the output is one that was not written.
    if (format == SupportedVideoFormat::BGRA && i % 4 == 3) hostPixels[i] = 0xff;
  }

  static VideoFrameBuffer sOutput;
  sOutput.Set2(static_cast<size_t>(kOutputByteCount), kOutputVideoSize);
  auto* output = reinterpret_cast<uint8_t*>(sOutput.GetMutableBytes());
  for (int64_t i = 3; i < kOutputByteCount; i += 4) output[i] = 0;  // the last picture, marked

  // A picture that cannot be scaled is refused; its frame is dropped, nothing of it goes out.
  if (!FillVideoFrameBuffer_From_HostPixels(format, hostPixels.data(), hostSize, sOutput)) {
    TAMSEL_FUZZ_RULE(hostSize.width > 32768 || hostSize.height > 32768, Describe(format, hostSize));
    return 0;
  }
  TAMSEL_FUZZ_RULE(sOutput.GetSize() == kOutputVideoSize, Describe(format, hostSize));
  TAMSEL_FUZZ_RULE(static_cast<int64_t>(sOutput.GetByteCount()) == kOutputByteCount, Describe(format, hostSize));
  for (int64_t i = 3; i < kOutputByteCount; i += 4) {
    TAMSEL_FUZZ_RULE(output[i] == 0xff, Describe(format, hostSize));
  }
  return 0;
}
