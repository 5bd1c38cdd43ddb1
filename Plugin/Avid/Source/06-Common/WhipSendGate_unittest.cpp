#include "06-Common/WhipSendGate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tamsel::Whip {
namespace {

using Kind = SendGate::Verdict::Kind;

constexpr GstClockTime Ms(int milliseconds) { return GstClockTime(milliseconds) * GST_MSECOND; }

// One thing that happens to the gate, in milliseconds of running time, and what it must answer.
// Every stream that a script uses is added before its first step, with the kind of its packets, as
// a pad's caps come before its data.
struct Step {
  // Picture, KeyFrame: a whole picture in one packet. KeyFrameStart, PicturePart: a packet that
  // begins or continues a picture without ending it; PictureEnd: its last packet. Remove: the
  // stream's pad goes.
  enum class What { Open, Reset, Remove, Picture, KeyFrame, KeyFrameStart, PicturePart, PictureEnd, Sound } what;
  int stream = 0;
  int time = 0;  // Open: now; Picture, KeyFrame, Sound: the packet's time
  int now = 0;   // Sound: the pipeline's running time
  Kind expected = Kind::Drop;
  int waitUntil = -1;  // Wait: the time named
};

Step Open(int now) { return {Step::What::Open, 0, now}; }
Step Reset() { return {Step::What::Reset}; }
Step Remove(int stream) { return {Step::What::Remove, stream}; }
Step Picture(int stream, int time, Kind expected) { return {Step::What::Picture, stream, time, 0, expected}; }
Step KeyFrame(int stream, int time, Kind expected) { return {Step::What::KeyFrame, stream, time, 0, expected}; }
Step KeyFrameStart(int stream, int time, Kind expected) {
  return {Step::What::KeyFrameStart, stream, time, 0, expected};
}
Step PicturePart(int stream, int time, Kind expected) { return {Step::What::PicturePart, stream, time, 0, expected}; }
Step PictureEnd(int stream, int time, Kind expected) { return {Step::What::PictureEnd, stream, time, 0, expected}; }
Step Sound(int stream, int time, int now, Kind expected, int waitUntil = -1) {
  return {Step::What::Sound, stream, time, now, expected, waitUntil};
}

struct Script {
  const char* name;
  std::vector<Step> steps;
};

constexpr int kVideo = 0;
constexpr int kAudio = 1;
constexpr int kSmallVideo = 2;
constexpr int kHold = int(SendGate::kMaxAudioHold / GST_MSECOND);

TEST(WhipSendGateTest, StreamsStartTogetherAtTheConnectionAndTheSoundLeavesWithItsPictures) {
  const Script scripts[] = {
      // The sound waits, for as long as it may, for pictures that could still go with it.
      {"nothing goes before the connection",
       {KeyFrame(kVideo, 0, Kind::Drop), Sound(kAudio, 0, 10, Kind::Wait, kHold), Sound(kAudio, 0, kHold, Kind::Drop),
        KeyFrame(kVideo, 500, Kind::Drop), Sound(kAudio, 500, 2000, Kind::Drop)}},
      {"pictures start at the first key frame after the connection",
       {KeyFrame(kVideo, 0, Kind::Drop), Open(1000), Picture(kVideo, 1000, Kind::Drop),
        KeyFrame(kVideo, 1017, Kind::Send), Picture(kVideo, 1033, Kind::Send)}},
      // An encoder that fell behind at its start hands over pictures stamped before the connection;
      // the first key frame it makes afterwards starts the pictures, and the sound of its time,
      // kept waiting until then, starts with it.
      {"a key frame stamped before the connection starts the pictures and its sound",
       {KeyFrame(kVideo, 500, Kind::Drop), Sound(kAudio, 620, 650, Kind::Wait, 620 + kHold), Open(1000),
        Sound(kAudio, 620, 1000, Kind::Wait, 620 + kHold), Picture(kVideo, 617, Kind::Drop),
        KeyFrame(kVideo, 633, Kind::Send), Sound(kAudio, 620, 1010, Kind::Drop),
        Sound(kAudio, 640, 1010, Kind::Wait, 640 + kHold), Picture(kVideo, 650, Kind::Send),
        Sound(kAudio, 640, 1020, Kind::Send)}},
      {"the sound waits for the first picture and starts with it",
       {KeyFrame(kVideo, 0, Kind::Drop), Sound(kAudio, 0, 5, Kind::Wait, kHold), Open(1000),
        Sound(kAudio, 1000, 1005, Kind::Wait, 1000 + kHold), KeyFrame(kVideo, 1017, Kind::Send),
        Sound(kAudio, 1000, 1040, Kind::Drop), Sound(kAudio, 1020, 1045, Kind::Wait, 1020 + kHold),
        Picture(kVideo, 1033, Kind::Send), Sound(kAudio, 1020, 1050, Kind::Send)}},
      // A picture lasts until the next one: the sound of 1020 goes with the picture of 1017.
      {"the sound leaves once the picture of its time has left",
       {KeyFrame(kVideo, 0, Kind::Drop), Open(1000), KeyFrame(kVideo, 1000, Kind::Send),
        Sound(kAudio, 1000, 1030, Kind::Send), Sound(kAudio, 1020, 1040, Kind::Wait, 1020 + kHold),
        Picture(kVideo, 1017, Kind::Send), Sound(kAudio, 1020, 1045, Kind::Send),
        Sound(kAudio, 1040, 1050, Kind::Wait, 1040 + kHold), Picture(kVideo, 1033, Kind::Send),
        Sound(kAudio, 1040, 1055, Kind::Send)}},
      // A stop may cut a picture short; its sound must not have gone ahead of it.
      {"the sound leaves once the last packet of the picture of its time has left",
       {KeyFrame(kVideo, 0, Kind::Drop), Open(1000), KeyFrameStart(kVideo, 1000, Kind::Send),
        Sound(kAudio, 1000, 1010, Kind::Wait, 1000 + kHold), PictureEnd(kVideo, 1000, Kind::Send),
        Sound(kAudio, 1000, 1015, Kind::Send), Picture(kVideo, 1017, Kind::Send),
        PicturePart(kVideo, 1033, Kind::Send), Sound(kAudio, 1020, 1040, Kind::Send),
        Sound(kAudio, 1040, 1045, Kind::Wait, 1040 + kHold), PicturePart(kVideo, 1033, Kind::Send),
        Sound(kAudio, 1040, 1050, Kind::Wait, 1040 + kHold), PictureEnd(kVideo, 1033, Kind::Send),
        Sound(kAudio, 1040, 1055, Kind::Send)}},
      {"a stalled encoder holds the sound back for a while only",
       {KeyFrame(kVideo, 0, Kind::Drop), Open(1000), KeyFrame(kVideo, 1000, Kind::Send),
        Sound(kAudio, 1040, 1040 + kHold - 1, Kind::Wait, 1040 + kHold), Sound(kAudio, 1040, 1040 + kHold, Kind::Send),
        Sound(kAudio, 1060, 1060 + kHold + 1, Kind::Send)}},
      {"sound without any picture never starts ahead of the pictures",
       {KeyFrame(kVideo, 0, Kind::Drop), Open(1000), Sound(kAudio, 1000, 1000 + kHold, Kind::Drop),
        Sound(kAudio, 1020, 1030, Kind::Wait, 1020 + kHold)}},
      // Its pad's caps say that a stream is video before its first packet comes.
      {"a video stream without a packet yet holds the sound back",
       {Open(1000), Sound(kAudio, 1000, 1010, Kind::Wait, 1000 + kHold), KeyFrame(kVideo, 1017, Kind::Send),
        Sound(kAudio, 1000, 1020, Kind::Drop), Sound(kAudio, 1020, 1025, Kind::Wait, 1020 + kHold)}},
      {"without video the sound starts at the connection",
       {Sound(kAudio, 900, 910, Kind::Wait, 900 + kHold), Open(1000), Sound(kAudio, 980, 1000, Kind::Drop),
        Sound(kAudio, 1000, 1010, Kind::Send), Sound(kAudio, 1020, 1020, Kind::Send)}},
      {"simulcast: the slowest layer that sends paces the sound",
       {KeyFrame(kVideo, 0, Kind::Drop), KeyFrame(kSmallVideo, 0, Kind::Drop), Open(1000),
        KeyFrame(kSmallVideo, 1017, Kind::Send), Sound(kAudio, 1017, 1030, Kind::Send),
        KeyFrame(kVideo, 1033, Kind::Send), Picture(kSmallVideo, 1100, Kind::Send),
        Sound(kAudio, 1050, 1120, Kind::Wait, 1050 + kHold), Picture(kVideo, 1050, Kind::Send),
        Sound(kAudio, 1050, 1125, Kind::Send)}},
      {"a new session starts over",
       {KeyFrame(kVideo, 0, Kind::Drop), Open(1000), KeyFrame(kVideo, 1000, Kind::Send),
        Sound(kAudio, 1000, 1010, Kind::Send), Reset(), Picture(kVideo, 1017, Kind::Drop),
        Sound(kAudio, 1020, 1030, Kind::Wait, 1020 + kHold), Open(2000),
        Sound(kAudio, 2000, 2005, Kind::Wait, 2000 + kHold),
        Picture(kVideo, 2017, Kind::Drop), KeyFrame(kVideo, 2033, Kind::Send), Sound(kAudio, 2020, 2040, Kind::Drop),
        Sound(kAudio, 2040, 2050, Kind::Wait, 2040 + kHold)}},
      // A packet that was on its way when its pad went brings no stream back: the sound would
      // wait for its frozen last picture.
      {"a removed video stream stays gone and no longer holds the sound back",
       {KeyFrame(kVideo, 0, Kind::Drop), Open(1000), KeyFrame(kVideo, 1000, Kind::Send),
        Sound(kAudio, 1000, 1010, Kind::Send), Sound(kAudio, 1020, 1030, Kind::Wait, 1020 + kHold), Remove(kVideo),
        Sound(kAudio, 1020, 1030, Kind::Send), KeyFrame(kVideo, 1017, Kind::Drop), Picture(kVideo, 1033, Kind::Drop),
        Sound(kAudio, 1040, 1045, Kind::Send)}},
      {"a removed sound stream stays gone",
       {Open(1000), Sound(kAudio, 1000, 1010, Kind::Send), Remove(kAudio), Sound(kAudio, 1020, 1030, Kind::Drop)}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    SendGate gate;
    for (const Step& step : script.steps) {
      if (step.what == Step::What::Sound) gate.AddStream(step.stream, false);
      if (step.what >= Step::What::Picture && step.what <= Step::What::PictureEnd) gate.AddStream(step.stream, true);
    }
    for (size_t i = 0; i < script.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = script.steps[i];
      SendGate::Verdict verdict;
      switch (step.what) {
        case Step::What::Open:
          gate.Open(Ms(step.time));
          continue;
        case Step::What::Reset:
          gate.Reset();
          continue;
        case Step::What::Remove:
          gate.RemoveStream(step.stream);
          continue;
        case Step::What::Picture:
        case Step::What::KeyFrame:
        case Step::What::KeyFrameStart:
        case Step::What::PicturePart:
        case Step::What::PictureEnd: {
          const bool startsKeyFrame = step.what == Step::What::KeyFrame || step.what == Step::What::KeyFrameStart;
          const bool endsPicture = step.what == Step::What::Picture || step.what == Step::What::KeyFrame ||
                                   step.what == Step::What::PictureEnd;
          verdict = gate.JudgeVideo(step.stream, Ms(step.time), startsKeyFrame, endsPicture);
          break;
        }
        case Step::What::Sound:
          verdict = gate.JudgeAudio(step.stream, Ms(step.time), Ms(step.now));
          break;
      }
      EXPECT_EQ(verdict.kind, step.expected);
      if (step.expected == Kind::Wait) {
        EXPECT_EQ(verdict.waitUntil, Ms(step.waitUntil));
      }
    }
  }
}

// Without a clock there is no moment to start on: the streams start at once, pictures still at a
// key frame; packets without a time count as of the present.
TEST(WhipSendGateTest, WithoutTimesTheStreamsStartAtOnce) {
  SendGate gate;
  gate.AddStream(kVideo, true);
  gate.AddStream(kAudio, false);
  EXPECT_EQ(gate.JudgeAudio(kAudio, Ms(5), GST_CLOCK_TIME_NONE).kind, Kind::Drop);
  EXPECT_EQ(gate.JudgeVideo(kVideo, GST_CLOCK_TIME_NONE, true, true).kind, Kind::Drop);
  gate.Open(GST_CLOCK_TIME_NONE);
  EXPECT_EQ(gate.JudgeVideo(kVideo, GST_CLOCK_TIME_NONE, false, true).kind, Kind::Drop);
  EXPECT_EQ(gate.JudgeVideo(kVideo, GST_CLOCK_TIME_NONE, true, true).kind, Kind::Send);
  EXPECT_EQ(gate.JudgeAudio(kAudio, Ms(5), GST_CLOCK_TIME_NONE).kind, Kind::Send);
  EXPECT_EQ(gate.JudgeAudio(kAudio, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE).kind, Kind::Send);
}

// Packets come to the gate only from streams that a pad's caps announced.
TEST(WhipSendGateTest, PacketsOfAStreamNeverAddedAreDropped) {
  SendGate gate;
  gate.Open(Ms(1000));
  EXPECT_EQ(gate.JudgeVideo(kVideo, Ms(1000), true, true).kind, Kind::Drop);
  EXPECT_EQ(gate.JudgeAudio(kAudio, Ms(1000), Ms(1010)).kind, Kind::Drop);
  // Added, a stream is judged; added again with the same kind, it keeps its state.
  gate.AddStream(kVideo, true);
  EXPECT_EQ(gate.JudgeVideo(kVideo, Ms(1000), true, true).kind, Kind::Send);
  gate.AddStream(kVideo, true);
  EXPECT_EQ(gate.JudgeVideo(kVideo, Ms(1017), false, true).kind, Kind::Send);
}

}  // namespace
}  // namespace Tamsel::Whip
