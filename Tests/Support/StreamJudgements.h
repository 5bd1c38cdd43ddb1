// Judgements on a received stream that hold on a busy machine, shared by the streaming tests.
#pragma once
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Support/EncoderPaceWatch.h"
#include "Support/MediaReceiver.h"
#include "Support/SanitizedBuild.h"

namespace Tamsel::Testing {

// Under a sanitizer every memory access is checked and the code runs several times slower than it
// does for users: a stream cannot keep real time there, and its receiver re-times what comes late.
// A streaming test judges the timing of what arrived (sound against pictures, pace, bitrates over
// time) only in a build that keeps real time, and there only on a machine that let it
// (PusherLateness, CoreLoad.h). A sanitizer build drives the same code and judges what does not
// depend on time: no report, the stream ends cleanly, what was sent arrived.
inline constexpr bool kBuildKeepsRealTime = !kIsSanitizedBuild;

// Whether this build judges the timing of a real-time stream; where it does not, says so in the
// test's output.
inline bool JudgesTimingInThisBuild() {
  if (kBuildKeepsRealTime) return true;
  std::cout << "Timing is not judged in a sanitizer build, which runs slower than real time\n";
  return false;
}

// Whether the machine let a real-time test run in real time, judged while the test's pusher pushed:
// the pusher's worst lateness behind its grid, and the pace of the pipeline's encoder
// (EncoderPaceWatch.h). An encoder that needs more than nine tenths of the interval between two
// pictures of its stream for each picture cannot keep real time, however the rest of the pipeline
// is built: the machine is too slow for the stream at that moment. Below that the pipeline has the
// time it needs, and whatever it drops or delays is what the tests judge. Late pushes keep their
// slots on the stream's time line, so lateness costs nothing until a stall outlasts what the
// pipeline's queues hold (a second of the stream). Past either bound what arrived in real time is
// not judged; the pipeline's recording without real time is judged on any machine.
class PusherLateness {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kBound{250};
  static constexpr double kMostEncoderShareOfInterval = 0.9;

  // Judges the machine also by the pace of `encoder`, an element of the pipeline pushed into.
  void WatchEncoder(GstElement* encoder) {
    std::lock_guard lock(_mutex);
    _encoderWatchUp = std::make_unique<EncoderPaceWatch>(encoder);
  }
  void Note(Clock::duration lateness) {
    std::lock_guard lock(_mutex);
    const auto now = Clock::now();
    if (!_firstPushQ) _firstPushQ = now;
    _lastPush = now;
    _worst = std::max(_worst, std::chrono::duration_cast<std::chrono::milliseconds>(lateness));
  }
  bool KeptUp() const {
    std::lock_guard lock(_mutex);
    std::optional<EncoderPaceWatch::Pace> paceQ = MutexLocked_EncoderPaceQ();
    return _worst <= kBound && (!paceQ || paceQ->ShareOfInterval() <= kMostEncoderShareOfInterval);
  }
  std::string Describe() const {
    std::lock_guard lock(_mutex);
    std::string text = "The machine was too busy to stream in real time (a push " + std::to_string(_worst.count()) +
                       " ms behind its grid";
    if (std::optional<EncoderPaceWatch::Pace> paceQ = MutexLocked_EncoderPaceQ()) {
      text += ", the encoder took " + std::to_string(int(100 * paceQ->ShareOfInterval())) +
              "% of a picture's interval for each picture";
    }
    return text + "): what arrived in real time is not judged";
  }

 private:
  std::optional<EncoderPaceWatch::Pace> MutexLocked_EncoderPaceQ() const {
    if (!_encoderWatchUp || !_firstPushQ) return std::nullopt;
    return _encoderWatchUp->Between(*_firstPushQ, _lastPush);
  }

  mutable std::mutex _mutex;
  std::chrono::milliseconds _worst{0};
  std::optional<Clock::time_point> _firstPushQ;
  Clock::time_point _lastPush;
  std::unique_ptr<EncoderPaceWatch> _encoderWatchUp;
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

// A live stream as a receiver recorded it: the sound starts with the first picture, its timestamps
// never go back, and it ends with the last picture (which lasts `pictureSeconds`). Each edge is
// judged within one picture and one Opus packet (20 ms), the receiver's granularity. A receiver at
// its defaults places each stream by when its packets arrive, and the sound leaves the sender with
// the picture of its time: up to a picture later than its own time at the start (the first picture
// has no known length until the second comes), up to a picture earlier later on. So the sound can
// sit nearly a picture late at the start and early at the end, each within the granularity, and
// the two would add up in a judgement of its length.
//
// Both edges are taken on the recording's time line. A receiver at its defaults stamps each stream
// by when its packets arrive and follows the sender's pace: packets that came faster than their own
// clock (a sender catching up on its start) take less time there than they hold, by up to a few
// tenths of a second over some seconds, in both streams alike. Counting the sound by its samples
// against the pictures by their timestamps would show that as sound longer than its pictures.
inline void ExpectSoundWithItsPictures(const MediaStats& stats, double pictureSeconds) {
  ASSERT_NE(stats.firstVideoPts, GST_CLOCK_TIME_NONE);
  ASSERT_NE(stats.firstAudioPts, GST_CLOCK_TIME_NONE);
  ASSERT_NE(stats.lastAudioEnd, GST_CLOCK_TIME_NONE);
  EXPECT_EQ(stats.audioSetbacks, 0) << "the sound's timestamps went back, by up to "
                                    << double(stats.largestAudioSetback) / GST_SECOND << " s";
  const double tolerance = pictureSeconds + 0.020;
  auto seconds = [](GstClockTime time) { return double(time) / GST_SECOND; };
  EXPECT_NEAR(seconds(stats.firstAudioPts), seconds(stats.firstVideoPts), tolerance)
      << "the sound starts apart from the first picture";
  EXPECT_NEAR(seconds(stats.lastAudioEnd), seconds(stats.lastVideoPts) + pictureSeconds, tolerance)
      << "the sound ends apart from the last picture";
}

}  // namespace Tamsel::Testing
