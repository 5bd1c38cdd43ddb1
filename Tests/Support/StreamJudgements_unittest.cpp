#include "Support/StreamJudgements.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace Tamsel::Testing {
namespace {

constexpr int kAudioRate = 48000;
constexpr double kPictureSeconds = 1.0 / 60;

// Five seconds of a 60-pictures-a-second stream and its sound, from 0.4 s on, as a receiver stamped
// them: the pictures over `videoStampedSeconds`, the sound's samples over `audioStampedSeconds`.
MediaStats Recording(double videoStampedSeconds, double audioStampedSeconds) {
  auto at = [](double seconds) { return GstClockTime(seconds * GST_SECOND); };
  MediaStats stats;
  stats.firstVideoPts = at(0.4);
  stats.lastVideoPts = at(0.4 + videoStampedSeconds - kPictureSeconds);
  stats.firstAudioPts = at(0.4);
  stats.lastAudioEnd = at(0.4 + audioStampedSeconds);
  stats.audioRate = kAudioRate;
  stats.audioSamples = 5 * kAudioRate;
  return stats;
}

TEST(StreamJudgementsTest, SoundAndPicturesAreMeasuredOnTheRecordingsTimeLine) {
  // A receiver that followed a sender catching up on its start stamps both streams short of what
  // they hold, alike: the sound is with its pictures.
  for (double stamped : {5.0, 4.95, 4.84, 4.7}) {
    SCOPED_TRACE(stamped);
    ExpectSoundWithItsPictures(Recording(stamped, stamped), kPictureSeconds);
  }
}

TEST(StreamJudgementsTest, SoundLongerOrShorterThanItsPicturesFails) {
  const struct {
    double video;
    double audio;
  } cases[] = {{5.0, 5.1}, {5.0, 4.9}, {4.84, 5.0}, {4.84, 4.7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.video << " " << c.audio);
    EXPECT_NONFATAL_FAILURE(ExpectSoundWithItsPictures(Recording(c.video, c.audio), kPictureSeconds),
                            "the sound and the pictures differ in length");
  }
}

}  // namespace
}  // namespace Tamsel::Testing
