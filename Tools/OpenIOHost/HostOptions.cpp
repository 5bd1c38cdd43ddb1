/*
 * Turns the command line into HostOptions or one message for the user, with small parsers that
 * return nullopt on bad text so that ParseHostOptions can word the error itself. A format such as
 * "1080p29.97" is split by a pattern, and its rate is looked up in a table that maps each spelling
 * to a whole-number code. FrameDurationOf turns that code back into an exact fraction, which the
 * last check needs to hold the pause against the length of a frame.
 */
#include "HostOptions.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <regex>

namespace Tamsel::OpenIOHost {

namespace {

// Spellings can share a code: "23.976" and "23.98" both give 23. The fractional rates carry their
// whole part as code, and FrameDurationOf has to know each of them.
struct RateName {
  const char* text;
  HWSDK::RateCode rateCode;
};

// Every rate the device offers, with the usual spellings of the fractional ones.
constexpr RateName kRateNames[] = {
    {"23.976", 23}, {"23.98", 23}, {"24", 24}, {"25", 25}, {"29.97", 29},
    {"30", 30},     {"50", 50},    {"59.94", 59}, {"60", 60},
};

// The longest time an option takes, about 31 years: the player counts in nanoseconds on the steady
// clock, whose 64 bits must hold the time since boot plus this with room to spare.
constexpr double kMostSeconds = 1e9;

// The whole text must be a number: "10s" leaves characters over and an empty text gives an error,
// so both are refused. "nan" and "inf" do parse, and "nan" would pass both range comparisons,
// hence the isfinite test. "1e9" is just allowed.
std::optional<double> ParseSeconds(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || rest != end || !std::isfinite(value) || value < 0 || value > kMostSeconds) {
    return std::nullopt;
  }
  return value;
}

// One frame of the rate in seconds, rounded up to the microsecond so that the text shown is a
// pause that is taken: "0.033367" at 29.97, "0.04" at 25.
std::string FormatOneFrameSeconds(HWSDK::RateCode rateCode) {
  // The code must not be 0, which would make the denominator 0; codes from ParseRateCode never
  // are.
  auto [numerator, denominator] = FrameDurationOf(rateCode);
  // Adding the denominator less one makes the whole-number division round up. At 29.97 it is
  // (1001000000 + 29999) / 30000 = 33367, where plain division gives 33366, a pause just short of
  // a frame that ParseHostOptions would refuse.
  const int64_t microseconds = (numerator * 1'000'000 + denominator - 1) / denominator;
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.6f", double(microseconds) / 1e6);
  std::string text = digits;
  while (text.back() == '0') text.pop_back();
  // Removes the point left behind by a whole number of seconds; at the rates in the table a frame
  // is shorter than a second and digits remain.
  if (text.back() == '.') text.pop_back();
  return text;
}

// Case counts: "BGRA" is not recognised.
std::optional<FakeHost::FakePixelFormat> ParsePixelFormat(const std::string& text) {
  if (text == "uyvy709") return FakeHost::FakePixelFormat::Uyvy709;
  if (text == "uyvy601") return FakeHost::FakePixelFormat::Uyvy601;
  if (text == "bgra") return FakeHost::FakePixelFormat::Bgra;
  return std::nullopt;
}

}  // namespace

// Compares text and not numbers, so "24.0" or "29.970" is not found although its value equals a
// rate in the table.
std::optional<HWSDK::RateCode> ParseRateCode(const std::string& text) {
  for (const RateName& name : kRateNames) {
    if (text == name.text) return name.rateCode;
  }
  return std::nullopt;
}

// Numerator and denominator of one frame's length in seconds, kept as whole numbers so that no
// rounding creeps in: 29 gives 1001/30000, 25 gives 1/25. A new fractional rate needs a case here
// as well as a row in kRateNames, or it would count as a whole rate.
std::pair<int64_t, int64_t> FrameDurationOf(HWSDK::RateCode rateCode) {
  switch (rateCode) {
    case 23: return {1001, 24000};
    case 29: return {1001, 30000};
    case 59: return {1001, 60000};
    default: return {1, rateCode};
  }
}

std::optional<FormatRequest> ParseFormatRequest(const std::string& text) {
  // Five digits at most keep std::stoi below within range. The last group also lets through texts
  // such as "1.2.3", which ParseRateCode then turns down.
  static const std::regex kPattern(R"(^(?:([0-9]{1,5})x)?([0-9]{1,5})p([0-9.]+)$)");
  std::smatch match;
  if (!std::regex_match(text, match, kPattern)) return std::nullopt;
  std::optional<HWSDK::RateCode> rateCodeQ = ParseRateCode(match[3].str());
  if (!rateCodeQ) return std::nullopt;
  FormatRequest request;
  // The width stays unset when the text has none, which lets the session take any width of that
  // height: "1080p25" sets only 1080 and 25, "1920x1080p25" all three.
  if (match[1].matched) request.widthQ = std::stoi(match[1].str());
  request.height = std::stoi(match[2].str());
  request.rateCode = *rateCodeQ;
  // The user's own spelling, for use in messages.
  request.text = text;
  return request;
}

// Reads from left to right and stops at the first error. An option given twice keeps its last
// value.
std::variant<HostOptions, OptionsError> ParseHostOptions(const std::vector<std::string>& arguments,
                                                         const std::string& defaultBundlePath) {
  HostOptions options;
  options.bundlePath = defaultBundlePath;
  // Read without a test because this literal fits the pattern and its rate is in the table; a
  // changed default must do so too, and the usage text names it as well.
  options.format = *ParseFormatRequest("1080p29.97");
  // Kept as typed, because the check that may quote it comes after the loop.
  std::string pauseEveryText;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    std::optional<std::string> inlineValueQ;
    // Only long options are split, and at the first '=': "--home=/a=b" gives the name "--home" and
    // the value "/a=b". "-h=1" stays whole and is unknown.
    if (size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      inlineValueQ = name.substr(equals + 1);
      name.resize(equals);
    }
    // Prefers the value after '='; otherwise it takes the next argument and moves `i` past it, so
    // it may be called only once for an option.
    auto takeValue = [&]() -> std::optional<std::string> {
      if (inlineValueQ) return inlineValueQ;
      if (i + 1 < arguments.size()) return arguments[++i];
      return std::nullopt;
    };
    // Refuses "--no-window=1" instead of ignoring the value.
    auto flag = [&](bool& target, bool value) -> std::optional<OptionsError> {
      if (inlineValueQ) return OptionsError{name + " takes no value"};
      target = value;
      return std::nullopt;
    };

    if (name == "--help" || name == "-h") {
      // Reading goes on after --help, so a mistake later on the line is still reported.
      if (auto error = flag(options.showsHelp, true)) return *error;
      continue;
    }
    if (name == "--no-window") {
      if (auto error = flag(options.opensWindow, false)) return *error;
      continue;
    }
    // Names are checked before a value is taken, so that an unknown option is reported as such
    // even at the end of the line, and arguments[i] is still the option as typed. A new option
    // with a value must be added here and in the chain below.
    if (name != "--bundle" && name != "--home" && name != "--seconds" && name != "--format" &&
        name != "--pixel" && name != "--pause-every" && name != "--editor-version") {
      return OptionsError{"unknown option \"" + arguments[i] + "\""};
    }
    std::optional<std::string> valueQ = takeValue();
    if (!valueQ) return OptionsError{name + " needs a value"};
    const std::string& value = *valueQ;
    if (name == "--bundle") {
      // An empty value can come from "--bundle=" or from an empty argument.
      if (value.empty()) return OptionsError{"--bundle needs a folder"};
      options.bundlePath = value;
    } else if (name == "--home") {
      if (value.empty()) return OptionsError{"--home needs a folder"};
      options.homeQ = value;
    } else if (name == "--seconds") {
      std::optional<double> secondsQ = ParseSeconds(value);
      if (!secondsQ) {
        return OptionsError{"--seconds takes a number of seconds from 0 to 1000000000, not \"" + value + "\""};
      }
      options.seconds = *secondsQ;
    } else if (name == "--pause-every") {
      std::optional<double> secondsQ = ParseSeconds(value);
      // Zero is refused here, unlike for --seconds, where it means playing until interrupted.
      if (!secondsQ || *secondsQ <= 0) {
        return OptionsError{"--pause-every takes a number of seconds above 0 and up to 1000000000, not \"" + value +
                            "\""};
      }
      options.pauseEverySeconds = *secondsQ;
      pauseEveryText = value;
    } else if (name == "--format") {
      std::optional<FormatRequest> formatQ = ParseFormatRequest(value);
      if (!formatQ) {
        return OptionsError{"--format takes HEIGHTpRATE or WIDTHxHEIGHTpRATE (for example 1080p29.97 or "
                            "2048x1080p24, rates 23.976 24 25 29.97 30 50 59.94 60), not \"" + value + "\""};
      }
      options.format = *formatQ;
    } else if (name == "--pixel") {
      std::optional<FakeHost::FakePixelFormat> pixelQ = ParsePixelFormat(value);
      if (!pixelQ) return OptionsError{"--pixel takes uyvy709, uyvy601 or bgra, not \"" + value + "\""};
      options.pixelFormat = *pixelQ;
    } else if (name == "--editor-version") {
      if (value.empty()) return OptionsError{"--editor-version needs a version such as 22.12"};
      options.editorVersionQ = value;
    }
  }
  // A pause shorter than a frame would stop and start the clock again at every picture. The rate
  // is known only once every option is read.
  if (options.pauseEverySeconds > 0) {
    // With 1080p29.97 a frame lasts about 0.0333667 seconds, so 0.03 is refused and the message
    // names 0.033367; with 1080p60 the same 0.03 passes. A pause of exactly one frame, such as
    // 0.04 at 25, is allowed.
    auto [numerator, denominator] = FrameDurationOf(options.format.rateCode);
    if (options.pauseEverySeconds < double(numerator) / double(denominator)) {
      return OptionsError{"--pause-every takes at least one frame at " + options.format.text + " (" +
                          FormatOneFrameSeconds(options.format.rateCode) + " seconds), not \"" + pauseEveryText +
                          "\""};
    }
  }
  return options;
}

// The defaults, sizes and rates are written out by hand apart from the bundle path, so a change to
// the options or to kRateNames has to be repeated here.
std::string MakeUsageText(const std::string& defaultBundlePath) {
  return "Usage: openio-host [options]\n"
         "\n"
         "Plays a test sequence into the Open I/O plug-in as the video editor does: loads the bundle,\n"
         "starts it, acquires its device, chooses the output format and plays one picture per frame\n"
         "(a moving picture with its frame number) with a stereo tone, until the time is up or it\n"
         "is interrupted (Ctrl-C or SIGTERM); then it stops, shuts the plug-in down and exits with 0.\n"
         "Streaming is started from the plug-in's panel: http://127.0.0.1:62015/panel/\n"
         "When the plug-in's control server cannot listen there (another program holds the port), it\n"
         "says so, shuts the plug-in down and exits with 1: there is no panel to stream from.\n"
         "\n"
         "Options:\n"
         "  --bundle DIR          the plug-in bundle (default " + defaultBundlePath + ")\n"
         "  --home DIR            HOME for the plug-in's settings (default: a temporary folder,\n"
         "                        removed at exit)\n"
         "  --seconds N           play for N seconds; 0 (default) plays until interrupted\n"
         "  --format F            output format HEIGHTpRATE or WIDTHxHEIGHTpRATE (default 1080p29.97);\n"
         "                        sizes 1920x1080 1280x720 720x625 720x525 3840x2160 1998x1080\n"
         "                        2048x858 2048x1080 2048x1152 2048x1536 2048x1556 3996x2160\n"
         "                        4096x1716 4096x2160 4096x3112, rates 23.976 24 25 29.97 30 50\n"
         "                        59.94 60\n"
         "  --pixel P             uyvy709 (default), uyvy601 or bgra\n"
         "  --pause-every S       stop the playback clock every S seconds for S seconds; S is at\n"
         "                        least one frame of the format\n"
         "  --editor-version V    the editor version the plug-in reads (default 24.10)\n"
         "  --no-window           open no project window\n"
         "  --help                show this text\n"
         "\n"
         "Once a second it prints \"openio-host: frames N underruns U streaming STATUS\", and at the\n"
         "end \"openio-host: done frames N underruns U\".\n";
}

}  // namespace Tamsel::OpenIOHost
