// Judgements on a received stream that hold on a busy machine, shared by the streaming tests.
#pragma once
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "Support/MediaReceiver.h"

namespace Tamsel::Testing {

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

// Audio ends with the pictures on the stream's time base.
inline void ExpectAudioEndsWithThePictures(const MediaStats& stats) {
  ASSERT_NE(stats.lastVideoPts, GST_CLOCK_TIME_NONE);
  ASSERT_NE(stats.firstAudioPts, GST_CLOCK_TIME_NONE);
  double audioEnd = double(stats.firstAudioPts) / GST_SECOND + stats.AudioSeconds();
  double videoEnd = double(stats.lastVideoPts) / GST_SECOND;
  EXPECT_NEAR(audioEnd, videoEnd, 2.0 * kAudioAlignmentTolerance / GST_SECOND);
}

}  // namespace Tamsel::Testing
