// Judgements on a received stream that hold on a busy machine, shared by the streaming tests.
#pragma once
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "Support/MediaReceiver.h"

namespace Tamsel::Testing {

// What a busy machine did to a real-time stream. Past these bounds a live pipeline drops or
// stretches by design, and what arrived cannot be judged.
struct MachineLoad {
  int picturesDropped = 0;           // before the encoder
  GstClockTime encoderLag = 0;       // the encoder's output behind real time, at worst
  std::chrono::milliseconds pushLateness{0};  // the pusher behind its grid at the end

  bool KeptUp(int pushed) const {
    return picturesDropped <= pushed / 20 && encoderLag <= GST_SECOND / 2 &&
           pushLateness <= std::chrono::milliseconds(100);
  }
  std::string Describe(int pushed) const {
    return "The machine was too busy to stream in real time (" + std::to_string(picturesDropped) + " of " +
           std::to_string(pushed) + " pictures dropped before the encoder, encoder up to " +
           std::to_string(encoderLag / GST_MSECOND) + " ms behind, the pusher " +
           std::to_string(pushLateness.count()) + " ms behind its grid): arrival and timing not judged";
  }
};

// One picture at 30 fps plus one AAC frame (1024 samples), the receiver's audio granularity.
inline constexpr GstClockTime kAudioAlignmentTolerance = GST_SECOND / 30 + GST_SECOND * 1024 / 48000;

// Audio starts with the stream: with its first picture, or, when the first pictures never reached
// the encoder (a busy machine drops them), no earlier than where picture 0 would have been and
// no later than the first picture that arrived.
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
