// What a recorded stream holds, read by decoding all of it: the pictures, their size and rate, and
// how long its video and its audio last. A receiver's recording (MPEG-TS from an SRT listener, FLV
// from an RTMP server, Matroska from the WHIP test endpoint) is summarised the same way, whatever
// the container, and judged against what was sent.
//
// The stream has a constant rate of its own, so one sent picture may arrive several times. Pictures
// that carry their number (the editor's stand-in draws them so) are also counted once each: that
// count tells how many of the pictures sent came through.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Tamsel {

struct StreamSummary {
  std::string container;  // the container's media type as GStreamer finds it ("video/mpegts", ...)
  int pictures = 0;       // decoded pictures
  // Distinct numbered pictures, and the first and last number seen (counted on past the numbers'
  // wrap-around); no numbers when no picture carried one.
  int numberedPictures = 0;
  int64_t firstNumber = -1;
  int64_t lastNumber = -1;
  int width = 0;
  int height = 0;
  double frameRate = 0;     // pictures per second of their timestamps
  double videoSeconds = 0;  // first picture's timestamp to the end of the last one
  double audioSeconds = 0;  // from the first sound's timestamp to where the last one ends
  int audioRate = 0;
  int audioChannels = 0;
};

// Decodes the recording at `path` to its end, at most for `timeout`. Throws std::runtime_error with
// the reason when the file cannot be read or decoded, or the time runs out. Needs gst_init.
StreamSummary SummarizeRecording(const std::string& path,
                                 std::chrono::seconds timeout = std::chrono::seconds(120));

// "key value" lines, one per field, for people and scripts alike.
std::string FormatStreamSummary(const StreamSummary& summary);

// What a stream of `expectedPictures` numbered 1920x1080 pictures, sent at `pictureRate` per
// second, must show once received: at least 95 % of them, their size, and audio that lasts as long
// as the video within one picture's duration. One line per failed judgement; none when it passes.
std::vector<std::string> JudgeStreamSummary(const StreamSummary& summary, int expectedPictures,
                                            double pictureRate);

}  // namespace Tamsel
