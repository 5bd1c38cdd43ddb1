// tamsel-stream-summary: what a receiver recorded, as "key value" lines.
//
//   tamsel-stream-summary [--expect-pictures N [--picture-rate R]] FILE
//
// With --expect-pictures it also judges the stream against N numbered pictures sent at R per second
// (the stream's own rate unless given): at least 95 % of them came through, at 1920x1080, with audio
// as long as the video within one picture. It prints "judgement ok", or one "judgement failed: ..."
// line per failure and exits with 1. It exits with 2 when the file cannot be read or decoded, or on
// a wrong command line.
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "StreamSummary.h"

namespace {

constexpr const char* kUsage =
    "usage: tamsel-stream-summary [--expect-pictures N [--picture-rate R]] FILE\n"
    "Decodes a recorded stream and prints its pictures, size, frame rate and the duration of its\n"
    "video and audio. With --expect-pictures N it also judges them against N numbered pictures\n"
    "sent at R per second (the stream's own rate unless given).\n";

int ExitWithUsage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "tamsel-stream-summary: %s\n", problem);
  std::fputs(kUsage, problem != nullptr ? stderr : stdout);
  return problem != nullptr ? 2 : 0;
}

// A whole positive number, or -1.
int ParseCount(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > 100'000'000) return -1;
  return static_cast<int>(value);
}

// A positive rate, a number or a fraction ("30000/1001"); 0 when it is none.
double ParseRate(const char* text) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end != text && *end == '/') {
    const char* denominatorText = end + 1;
    double denominator = std::strtod(denominatorText, &end);
    value = end != denominatorText && denominator > 0 ? value / denominator : 0;
  }
  if (end == text || *end != '\0' || !(value > 0 && value < 1000)) return 0;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  int expectedPictures = 0;
  double pictureRate = 0;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return ExitWithUsage(nullptr);
    if (std::strcmp(argv[i], "--expect-pictures") == 0) {
      if (i + 1 == argc || (expectedPictures = ParseCount(argv[++i])) < 0)
        return ExitWithUsage("--expect-pictures takes a number of pictures");
    } else if (std::strcmp(argv[i], "--picture-rate") == 0) {
      if (i + 1 == argc || (pictureRate = ParseRate(argv[++i])) <= 0)
        return ExitWithUsage("--picture-rate takes a number of pictures per second");
    } else if (path.empty() && argv[i][0] != '-') {
      path = argv[i];
    } else {
      return ExitWithUsage((std::string("unexpected argument ") + argv[i]).c_str());
    }
  }
  if (path.empty()) return ExitWithUsage("no recording given");

  gst_init(nullptr, nullptr);
  try {
    Tamsel::StreamSummary summary = Tamsel::SummarizeRecording(path);
    std::printf("recording %s\n%s", path.c_str(), Tamsel::FormatStreamSummary(summary).c_str());
    if (expectedPictures == 0) return 0;
    std::printf("expected-pictures %d\n", expectedPictures);
    auto failures =
        Tamsel::JudgeStreamSummary(summary, expectedPictures, pictureRate > 0 ? pictureRate : summary.frameRate);
    for (const std::string& failure : failures) std::printf("judgement failed: %s\n", failure.c_str());
    if (failures.empty()) std::printf("judgement ok\n");
    return failures.empty() ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tamsel-stream-summary: %s\n", error.what());
    return 2;
  }
}
