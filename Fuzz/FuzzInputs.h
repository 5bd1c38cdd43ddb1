// How the fuzz targets that take more than one value read their input with FuzzedDataProvider:
// numbers and flags are taken from the end of the input, last byte first, texts and bytes from its
// front. The targets and the check of their seeds (FuzzSeeds_unittest.cpp) read with these same
// functions, so that a seed gives its target what the seed's name says. The targets for stream
// keys, the settings file and the settings body take the whole input as their text.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "04-Monitors/NativeScreen-Linux.h"
#include "06-Common/WhipHttp.h"

namespace Tamsel::Fuzz {

// --- service-reply -------------------------------------------------------------------------------

// From the end: the 10-bit flag, then whether a latency is given and, when it is, the latency as
// a 4-byte int (default 120 ms). The reply's text is the rest.
struct ServiceReplyInput {
  bool tenBit = false;
  int latencyMs = 120;
  std::string reply;
};

inline ServiceReplyInput ReadServiceReplyInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  ServiceReplyInput result;
  result.tenBit = input.ConsumeBool();
  if (input.ConsumeBool()) result.latencyMs = input.ConsumeIntegral<int>();
  result.reply = input.ConsumeRemainingBytesAsString();
  return result;
}

// --- whip-answer ---------------------------------------------------------------------------------

// The endpoints an answer comes from: on a public host over https, on loopback over http, on
// loopback over https.
inline const Whip::EndpointUrl kWhipAnswerEndpoints[] = {
    {"https://whip.example.test/whip/endpoint?token=t", "whip.example.test", false, true},
    {"http://127.0.0.1:8889/whip/endpoint", "127.0.0.1", true, false},
    {"https://[::1]:8443/whip", "[::1]", true, true},
};

// From the end: the endpoint (one byte), whether the status is 201 and, when it is not, the
// status (100 to 599, two bytes), whether a Location header came. From the front: the Location's
// text, which ends at a backslash followed by any other character ("\\" stands for a backslash
// in it), then the body.
struct WhipAnswerInput {
  size_t endpointIndex = 0;
  long status = 201;
  bool hasLocation = false;
  std::string location;
  std::string body;
};

inline constexpr size_t kMaxWhipLocationLength = 512;

inline WhipAnswerInput ReadWhipAnswerInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  WhipAnswerInput result;
  result.endpointIndex = input.ConsumeIntegralInRange<size_t>(0, std::size(kWhipAnswerEndpoints) - 1);
  result.status = input.ConsumeBool() ? 201 : input.ConsumeIntegralInRange<long>(100, 599);
  result.hasLocation = input.ConsumeBool();
  result.location = input.ConsumeRandomLengthString(kMaxWhipLocationLength);
  result.body = input.ConsumeRemainingBytesAsString();
  return result;
}

// --- picture-conversion --------------------------------------------------------------------------

// Large enough for every size the editor plays out and for extreme shapes (65535 x 32), small
// enough to keep each run quick.
inline constexpr int64_t kMaxPictureConversionPixelCount = int64_t{1} << 21;

// From the end: the format (SupportedVideoFormat, one byte), the width (1 to 65535, two bytes),
// the height (two bytes at most; 1 up to what keeps the picture within the pixel count). The
// pattern that fills the picture is the rest.
struct PictureConversionInput {
  int format = 0;
  int width = 1;
  int height = 1;
  std::vector<uint8_t> pattern;
};

inline PictureConversionInput ReadPictureConversionInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  PictureConversionInput result;
  result.format = input.ConsumeIntegralInRange<int>(0, 2);
  result.width = input.ConsumeIntegralInRange<int>(1, 65535);
  const int64_t tallest = std::max<int64_t>(1, std::min<int64_t>(65535, kMaxPictureConversionPixelCount / result.width));
  result.height = input.ConsumeIntegralInRange<int>(1, static_cast<int>(tallest));
  result.pattern = input.ConsumeRemainingBytes<uint8_t>();
  return result;
}

// --- frame-text ----------------------------------------------------------------------------------

// From the end: whether the window appears for the first time, then three frames (the window's,
// the screen's, the screen's visible area), each x, y (-32768 to 32767) and width, height (0 to
// 65535), two bytes each. The frame text is the rest.
struct FrameTextInput {
  bool firstAppearance = false;
  ScreenRect window;
  ScreenRect screen;
  ScreenRect visible;
  std::string text;
};

inline ScreenRect ReadScreenRect(FuzzedDataProvider& input) {
  ScreenRect rect;
  rect.x = input.ConsumeIntegralInRange<int32_t>(-32768, 32767);
  rect.y = input.ConsumeIntegralInRange<int32_t>(-32768, 32767);
  rect.width = input.ConsumeIntegralInRange<int32_t>(0, 65535);
  rect.height = input.ConsumeIntegralInRange<int32_t>(0, 65535);
  return rect;
}

inline FrameTextInput ReadFrameTextInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  FrameTextInput result;
  result.firstAppearance = input.ConsumeBool();
  result.window = ReadScreenRect(input);
  result.screen = ReadScreenRect(input);
  result.visible = ReadScreenRect(input);
  result.text = input.ConsumeRemainingBytesAsString();
  return result;
}

}  // namespace Tamsel::Fuzz
