// Judgements on a received stream that hold on a busy machine, shared by the streaming tests.
#pragma once
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "Support/MediaReceiver.h"

namespace Tamsel::Testing {

// How late the test's pusher was behind its own grid, at worst: the one sign of a machine too busy
// for a real-time test. What the pipeline itself drops or delays is what the tests judge, never a
// sign of load. Late pushes keep their slots on the stream's time line, so lateness costs nothing
// until a stall outlasts what the pipeline's queues hold (about 12 pictures); past kBound what
// arrived in real time is not judged.
struct PusherLateness {
  static constexpr std::chrono::milliseconds kBound{250};
  std::chrono::milliseconds worst{0};

  void Note(std::chrono::steady_clock::duration lateness) {
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(lateness));
  }
  bool KeptUp() const { return worst <= kBound; }
  std::string Describe() const {
    return "The machine was too busy to push in real time (a push " + std::to_string(worst.count()) +
           " ms behind its grid): what arrived in real time is not judged";
  }
};

// One picture at 30 fps plus one AAC frame (1024 samples), the receiver's audio granularity.
inline constexpr GstClockTime kAudioAlignmentTolerance = GST_SECOND / 30 + GST_SECOND * 1024 / 48000;

// Audio starts with the stream: with its first picture, or, when the first pictures never arrived
// (a live sink drops what comes before its peer has answered), no earlier than where picture 0
// would have been and no later than the first picture that arrived.
inline void ExpectAudioStartsWithThePictures(const MediaStats& stats, double fps = 30.0) {
  ASSERT_FALSE(stats.pictureIds.empty());
  ASSERT_NE(stats.firstVideoPts, GST_CLOCK_TIME_NONE);
  ASSERT_NE(stats.firstAudioPts, GST_CLOCK_TIME_NONE);
  auto missed = static_cast<GstClockTimeDiff>(*stats.pictureIds.begin() * GST_SECOND / fps);
  GstClockTimeDiff audioAhead = GST_CLOCK_DIFF(stats.firstAudioPts, stats.firstVideoPts);
  auto tolerance = static_cast<GstClockTimeDiff>(kAudioAlignmentTolerance);
  EXPECT_GT(audioAhead, -tolerance) << "audio starts after the pictures";
  EXPECT_LT(audioAhead, missed + tolerance) << "audio starts before the stream";
}

// Audio ends with the pictures on the stream's time base. A live stream stopped without an end of
// stream cuts its tail: the last picture waits in the constant-rate stage for the next one (to know
// how long to show it) and the one before may still be in the encoder, while their audio goes out.
// Up to two pictures more of audio are fine.
inline void ExpectAudioEndsWithThePictures(const MediaStats& stats, double fps = 30.0) {
  ASSERT_NE(stats.lastVideoPts, GST_CLOCK_TIME_NONE);
  ASSERT_NE(stats.firstAudioPts, GST_CLOCK_TIME_NONE);
  double audioEnd = double(stats.firstAudioPts) / GST_SECOND + stats.AudioSeconds();
  double videoEnd = double(stats.lastVideoPts) / GST_SECOND;
  double tolerance = double(kAudioAlignmentTolerance) / GST_SECOND;
  EXPECT_GT(audioEnd, videoEnd - tolerance) << "audio ends before the pictures";
  EXPECT_LT(audioEnd, videoEnd + 2.0 / fps + tolerance) << "audio goes on after the pictures";
}

}  // namespace Tamsel::Testing
