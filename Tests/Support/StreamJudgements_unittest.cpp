#include "Support/StreamJudgements.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace Tamsel::Testing {
namespace {

constexpr int kAudioRate = 48000;
constexpr double kPictureSeconds = 1.0 / 60;

// Five seconds of a 60-pictures-a-second stream and its sound, as a receiver stamped them: the
// pictures from 0.4 s over `videoStampedSeconds`, the sound from `audioStart` over
// `audioStampedSeconds`.
MediaStats Recording(double videoStampedSeconds, double audioStampedSeconds, double audioStart = 0.4) {
  auto at = [](double seconds) { return GstClockTime(seconds * GST_SECOND); };
  MediaStats stats;
  stats.firstVideoPts = at(0.4);
  stats.lastVideoPts = at(0.4 + videoStampedSeconds - kPictureSeconds);
  stats.firstAudioPts = at(audioStart);
  stats.lastAudioEnd = at(audioStart + audioStampedSeconds);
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

// Each edge may sit up to a picture and an Opus packet off, one way at the start and the other at
// the end.
TEST(StreamJudgementsTest, EachEdgeIsJudgedWithinAPictureAndAnOpusPacket) {
  const double most = kPictureSeconds + 0.019;
  ExpectSoundWithItsPictures(Recording(5.0, 5.0 - 2 * most, 0.4 + most), kPictureSeconds);
  ExpectSoundWithItsPictures(Recording(5.0, 5.0 + 2 * most, 0.4 - most), kPictureSeconds);
}

TEST(StreamJudgementsTest, SoundThatStartsOrEndsApartFromItsPicturesFails) {
  const struct {
    double video;
    double audio;
    double audioStart;
    const char* failure;
  } cases[] = {
      {5.0, 5.1, 0.4, "the sound ends apart from the last picture"},
      {5.0, 4.9, 0.4, "the sound ends apart from the last picture"},
      {4.84, 5.0, 0.4, "the sound ends apart from the last picture"},
      {4.84, 4.7, 0.4, "the sound ends apart from the last picture"},
      {5.0, 4.9, 0.5, "the sound starts apart from the first picture"},
      {5.0, 5.1, 0.3, "the sound starts apart from the first picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.video << " " << c.audio << " from " << c.audioStart);
    EXPECT_NONFATAL_FAILURE(ExpectSoundWithItsPictures(Recording(c.video, c.audio, c.audioStart), kPictureSeconds),
                            c.failure);
  }
}

}  // namespace
}  // namespace Tamsel::Testing
