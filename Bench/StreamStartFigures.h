// What a receiver saw in the first seconds of a stream of numbered pictures (Support/TestPicture.h):
// the longest time one picture stayed on screen and where, the most times one picture was
// repeated, and how many numbers never came. A sender that starts cleanly shows each picture for
// one period of its source (twice at 60/1 from 29.97) and skips none.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace Tamsel::Bench {

struct StreamStartFigures {
  bool judged = false;           // false: fewer than two numbered pictures in the span
  uint32_t firstPicture = 0;     // the first number the receiver decoded
  double longestShownMs = 0;     // from one picture's first showing to the next picture's
  double longestShownAtS = 0;    // where that picture first showed, from the first picture
  int mostShowings = 0;          // decoded pictures of one number in a row
  int missingPictures = 0;       // numbers skipped between the first picture and the span's end
  int pictures = 0;              // decoded pictures in the span
};

// Judges the numbered pictures that a receiver decoded (timestamp and number, in decoding order)
// over `span` from the first one.
StreamStartFigures JudgeStreamStart(const std::vector<std::pair<GstClockTime, uint32_t>>& pictures,
                                    GstClockTime span);

}  // namespace Tamsel::Bench
