#include "Player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Support/TestPicture.h"

namespace Tamsel::OpenIOHost {
namespace {

// The device as the player sees it: records the editor's calls and the number each picture
// carries, and completes pictures at once (as the plug-in does once it converted them) unless
// told to hold them.
class RecordingSession final : public EditorSession {
 public:
  RecordingSession(bool holdsPictures, ChosenFormat format) : _holdsPictures(holdsPictures), _format(format) {}

  const ChosenFormat& Format() const override { return _format; }
  void OpenControlPanel() override {}
  void ConfigurePlayback() override { _calls.push_back("Configure"); }
  void SendPicture(FakeHost::FakeVideoBuffer* buffer) override {
    if (buffer->Width() == 1920) {
      std::vector<uint8_t> luma(size_t(buffer->Width()) * buffer->Height());
      const uint8_t* pixels = buffer->Pixels();
      for (size_t i = 0; i < luma.size(); ++i) luma[i] = pixels[2 * i + 1];
      std::optional<uint32_t> idQ =
          Testing::ReadTestPictureId(luma.data(), buffer->Width(), buffer->Width(), buffer->Height());
      _pictureIds.push_back(idQ ? int64_t(*idQ) : -1);
    }
    _calls.push_back("Picture");
    if (_holdsPictures) return;
    buffer->SetCompletionPercent(100);
    buffer->SignalCompletion(3, 0, 0);
  }
  void SyncStart() override { _calls.push_back("SyncStart"); }
  void StopPlayback() override { _calls.push_back("Stop"); }
  int64_t UnderrunCount() const override { return 0; }
  bool ShutDown() override { return true; }
  std::vector<std::string> ErrorLogTexts() const override { return {}; }

  std::vector<std::string> _calls;
  std::vector<int64_t> _pictureIds;

 private:
  const bool _holdsPictures;
  const ChosenFormat _format;
};

// The calls grouped into runs of the editor's clock: each run's calls from Configure to Stop.
std::vector<std::vector<std::string>> Runs(const std::vector<std::string>& calls) {
  std::vector<std::vector<std::string>> runs;
  for (const std::string& call : calls) {
    if (call == "Configure") runs.emplace_back();
    if (!runs.empty()) runs.back().push_back(call);
  }
  return runs;
}

TEST(PlayerTest, EachRunOfTheClockPreloadsStartsPlaysAndStopsAndTheSequenceGoesOnAcrossPauses) {
  RecordingSession session(/*holdsPictures=*/false, {FakeHost::FakePixelFormat::Uyvy709, 1920, 1080, 24});
  std::atomic<bool> stop{false};
  // 0.8 s of play, 0.8 s of pause, 0.8 s of play.
  CreatePlayerUp(&session, PlayerOptions{2.4, 0.8})->Run(stop, [] {});

  std::vector<std::vector<std::string>> runs = Runs(session._calls);
  ASSERT_EQ(runs.size(), 2u) << std::count(session._calls.begin(), session._calls.end(), "Picture") << " pictures";
  for (const auto& run : runs) {
    ASSERT_GE(run.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(run.begin(), run.begin() + 5),
              (std::vector<std::string>{"Configure", "Picture", "Picture", "Picture", "SyncStart"}));
    EXPECT_EQ(run.back(), "Stop");
    EXPECT_EQ(std::count(run.begin(), run.end(), "Stop"), 1);
  }
  EXPECT_EQ(session._calls.front(), "Configure");
  EXPECT_EQ(session._calls.back(), "Stop") << "nothing is sent after the last stop";
  // Every picture is numbered, the numbers rise, and none is played twice.
  ASSERT_FALSE(session._pictureIds.empty());
  for (size_t i = 1; i < session._pictureIds.size(); ++i) {
    EXPECT_GT(session._pictureIds[i], session._pictureIds[i - 1]) << i;
  }
  EXPECT_EQ(session._pictureIds.front(), 0);
}

TEST(PlayerTest, ADeviceThatHoldsEveryPictureGetsNoMoreBuffersThanThePoolHasAndTheStopStillComes) {
  RecordingSession session(/*holdsPictures=*/true, {FakeHost::FakePixelFormat::Uyvy601, 720, 525, 25});
  std::atomic<bool> stop{false};
  int progressCalls = 0;
  CreatePlayerUp(&session, PlayerOptions{2.5, 0})->Run(stop, [&] { ++progressCalls; });
  const auto pictures = std::count(session._calls.begin(), session._calls.end(), "Picture");
  // The pool's 16 buffers, then the pictures are missed.
  EXPECT_EQ(pictures, 16);
  EXPECT_EQ(session._calls.back(), "Stop");
  EXPECT_EQ(progressCalls, 2);
}

TEST(PlayerTest, AStopRequestEndsTheRunAtOnceWithTheClockStopped) {
  RecordingSession session(/*holdsPictures=*/false, {FakeHost::FakePixelFormat::Bgra, 1280, 720, 50});
  std::atomic<bool> stop{true};
  CreatePlayerUp(&session, PlayerOptions{0, 0})->Run(stop, [] {});
  EXPECT_EQ(session._calls, (std::vector<std::string>{"Configure", "Picture", "Picture", "Picture", "SyncStart", "Stop"}));
}

}  // namespace
}  // namespace Tamsel::OpenIOHost
