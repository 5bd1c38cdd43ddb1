// The stand-in editor's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FakeHost/FakeVideoBuffer.h"
#include "HWSDK/IVideo_BasicFormat.h"

namespace Tamsel::OpenIOHost {

// A video format as the user names it: "1080p29.97" (the first offered size of that height) or
// "2048x1080p24" (that exact size).
struct FormatRequest {
  std::optional<int32_t> widthQ;
  int32_t height = 0;
  HWSDK::RateCode rateCode = 0;
  std::string text;
};

struct HostOptions {
  std::string bundlePath;  // the bundle folder ("…/OpenIO_Tamsel.acf")
  std::optional<std::string> homeQ;
  double seconds = 0;  // 0: until SIGINT or SIGTERM
  FormatRequest format;
  FakeHost::FakePixelFormat pixelFormat = FakeHost::FakePixelFormat::Uyvy709;
  double pauseEverySeconds = 0;  // 0: never
  std::optional<std::string> editorVersionQ;
  bool opensWindow = true;
  bool showsHelp = false;
};

struct OptionsError {
  std::string message;
};

// `arguments` without the program name; `defaultBundlePath` when --bundle is not given.
std::variant<HostOptions, OptionsError> ParseHostOptions(const std::vector<std::string>& arguments,
                                                         const std::string& defaultBundlePath);

std::optional<FormatRequest> ParseFormatRequest(const std::string& text);
// "29.97", "24", "23.976" …: the format's rate code; none for a rate the device does not offer.
std::optional<HWSDK::RateCode> ParseRateCode(const std::string& text);
// The rate code's frame duration in seconds as a fraction (1001/30000 for 29).
std::pair<int64_t, int64_t> FrameDurationOf(HWSDK::RateCode rateCode);

std::string MakeUsageText(const std::string& defaultBundlePath);

}  // namespace Tamsel::OpenIOHost
