// Judgements on a received stream that hold on a busy machine, shared by the streaming tests.
#pragma once
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "Support/MediaReceiver.h"

namespace Tamsel::Testing {

// Whether the machine let a real-time test run in real time, judged by the test's own threads only:
// the pusher's worst lateness behind its grid, and the share of a core that a busy thread of the
// test got meanwhile (under 90 %, the cores run more busy threads than they have, and an encoder
// of 1080p at 60/1 cannot keep real time). What the pipeline itself drops or delays is what the
// tests judge, never a sign of load. Late pushes keep their slots on the stream's time line, so
// lateness costs nothing until a stall outlasts what the pipeline's queues hold (a second of the
// stream). Past either bound what arrived in real time is not judged; the pipeline's recording
// without real time is judged on any machine.
class PusherLateness {
 public:
  static constexpr std::chrono::milliseconds kBound{250};
  static constexpr double kLeastCoreShare = 0.9;

  PusherLateness() : _probe([this] { Probe(); }) {}
  ~PusherLateness() { StopProbe(); }

  void Note(std::chrono::steady_clock::duration lateness) {
    std::lock_guard lock(_mutex);
    _worst = std::max(_worst, std::chrono::duration_cast<std::chrono::milliseconds>(lateness));
  }
  bool KeptUp() const {
    std::lock_guard lock(_mutex);
    return _worst <= kBound && CoreShare() >= kLeastCoreShare;
  }
  std::string Describe() const {
    std::lock_guard lock(_mutex);
    return "The machine was too busy to stream in real time (a push " + std::to_string(_worst.count()) +
           " ms behind its grid, a busy thread got " + std::to_string(int(100 * CoreShare())) +
           "% of a core): what arrived in real time is not judged";
  }

 private:
  double CoreShare() const { return _wallSeconds > 0 ? _cpuSeconds / _wallSeconds : 1.0; }
  static double ThreadCpuSeconds() {
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
  }
  void StopProbe() {
    _stop = true;
    if (_probe.joinable()) _probe.join();
  }
  // Spins in slices of 20 ms, then rests as long, adding up the CPU time it got.
  void Probe() {
    while (!_stop.load()) {
      auto start = std::chrono::steady_clock::now();
      double cpu = ThreadCpuSeconds();
      while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(20)) {
      }
      double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      {
        std::lock_guard lock(_mutex);
        _cpuSeconds += ThreadCpuSeconds() - cpu;
        _wallSeconds += wall;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  mutable std::mutex _mutex;
  std::chrono::milliseconds _worst{0};
  double _cpuSeconds = 0;
  double _wallSeconds = 0;
  std::atomic<bool> _stop{false};
  std::thread _probe;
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
// never go back, and it lasts as long as the pictures (the last of which lasts `pictureSeconds`).
// Starts and ends are judged within one picture and one Opus packet (20 ms), the receiver's
// granularity.
inline void ExpectSoundWithItsPictures(const MediaStats& stats, double pictureSeconds) {
  ASSERT_NE(stats.firstVideoPts, GST_CLOCK_TIME_NONE);
  ASSERT_NE(stats.firstAudioPts, GST_CLOCK_TIME_NONE);
  EXPECT_EQ(stats.audioSetbacks, 0) << "the sound's timestamps went back, by up to "
                                    << double(stats.largestAudioSetback) / GST_SECOND << " s";
  const double tolerance = pictureSeconds + 0.020;
  double audioAhead = double(GST_CLOCK_DIFF(stats.firstAudioPts, stats.firstVideoPts)) / GST_SECOND;
  EXPECT_NEAR(audioAhead, 0.0, tolerance) << "the sound starts apart from the first picture";
  double videoSeconds = double(stats.lastVideoPts - stats.firstVideoPts) / GST_SECOND + pictureSeconds;
  EXPECT_NEAR(stats.AudioSeconds(), videoSeconds, tolerance) << "the sound and the pictures differ in length";
}

}  // namespace Tamsel::Testing
