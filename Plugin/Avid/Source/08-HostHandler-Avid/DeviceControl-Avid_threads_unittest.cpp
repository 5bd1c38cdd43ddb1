// Editor threads that send pictures while others reconfigure the stream or let the device go.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "08-HostHandler-Avid/HostHandlerControlTest-Avid.h"

namespace Tamsel {
namespace {

using HWSDK::StreamMode;
using HWSDK::StreamType;

// The host handler and the editor's control, as after GetHwControl, with an output format set.
class EditorThreadsTest : public Testing::HostHandlerControlTest {
 protected:
  void SetUp() override {
    HostHandlerControlTest::SetUp();
    if (HasFatalFailure()) return;
    format = host.MakeFormat(HWSDK::PixelFormat::BGRA, HWSDK::ColorSpace::RGB, 16, 16, 25);
    ASSERT_EQ(video->SetOutputFormat(format.get()), ACF_OK);
  }

  void TearDown() override {
    format = nullptr;
    HostHandlerControlTest::TearDown();
  }

  // Sends `count` pictures from `threads` threads; answers the buffers.
  std::vector<ACFPtr<FakeHost::FakeVideoBuffer>> SendFromThreads(int threads, int count, std::atomic<bool>& done) {
    std::vector<ACFPtr<FakeHost::FakeVideoBuffer>> buffers;
    for (int i = 0; i < threads * count; ++i) buffers.push_back(host.MakeBuffer(FakeHost::FakePixelFormat::Bgra, 16, 16));
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < count; ++i) EXPECT_EQ(video->SendVideoToPlayback(buffers[t * count + i].get()), ACF_OK);
      });
    }
    for (std::thread& sender : senders) sender.join();
    done = true;
    return buffers;
  }

  ACFPtr<HWSDK::IVideo_BasicFormat> format;
};

TEST_F(EditorThreadsTest, PicturesSentWhileTheStreamIsReconfiguredArriveOnce) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 300;
  std::atomic<bool> done{false};
  // Another editor thread preloads, starts and stops playback, and changes the output format.
  std::thread reconfigurer([&] {
    auto formatB = host.MakeFormat(HWSDK::PixelFormat::CbYCrY, HWSDK::ColorSpace::YCbCr_709, 16, 16, 29);
    int round = 0;
    while (!done) {
      uint64_t startFrame = 0;
      ASSERT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
      std::this_thread::yield();
      ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
      ASSERT_EQ(control->SyncStartRegisteredStreams(0, &startFrame), ACF_OK);
      ASSERT_EQ(audio->StartPlayRecCallbacks(), ACF_OK);
      std::this_thread::yield();
      ASSERT_EQ(audio->StopPlayRecCallbacks(), ACF_OK);
      ASSERT_EQ(control->RegisterStreamForStop(StreamType::VideoStream), ACF_OK);
      ASSERT_EQ(control->StopRegisteredStreams(), ACF_OK);
      // Both formats are supported, so no picture is refused.
      ASSERT_EQ(video->SetOutputFormat(++round % 2 == 0 ? format.get() : formatB.get()), ACF_OK);
    }
  });
  std::vector<ACFPtr<FakeHost::FakeVideoBuffer>> buffers = SendFromThreads(kThreads, kPerThread, done);
  reconfigurer.join();
  // The last preload, if any, is handed over by the next registration.
  ASSERT_EQ(control->RegisterStreamForStop(StreamType::VideoStream), ACF_OK);

  EXPECT_EQ(hub.FramesReceived(), kThreads * kPerThread) << "each picture delivered once";
  for (const auto& buffer : buffers) {
    EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
    EXPECT_EQ(buffer->CallsAfterCompletion(), 0);
  }
  std::lock_guard lock(hostHandler->GetSharedDataPtr()->mutex);
  EXPECT_EQ(hostHandler->GetSharedDataPtr()->playbackModeQ, std::nullopt);
}

// The clock reads the playback mode and the counters together on every tick. However a tick falls
// against a start, it must never see the new playback's mode with the counters of the one before
// (here an underrun count that the start resets).
TEST_F(EditorThreadsTest, AStartNeverShowsTheClockTheNewModeWithTheOldCounters) {
  HostHandlerSharedData& shared = *hostHandler->GetSharedDataPtr();
  std::atomic<bool> ticking{false};
  std::atomic<bool> done{false};
  std::atomic<int> staleTicks{0};
  std::thread clock([&] {
    while (!done) {
      std::lock_guard lock(shared.mutex);
      ticking = true;
      if (shared.playbackModeQ && shared.underrunCount != 0) ++staleTicks;
    }
  });
  while (!ticking) std::this_thread::yield();
  for (int round = 0; round < 20000 && staleTicks == 0; ++round) {
    {
      std::lock_guard lock(shared.mutex);
      shared.underrunCount = 5;  // what the playback before left
    }
    uint64_t startFrame = 0;
    ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
    ASSERT_EQ(control->SyncStartRegisteredStreams(0, &startFrame), ACF_OK);
    ASSERT_EQ(control->RegisterStreamForStop(StreamType::VideoStream), ACF_OK);
    ASSERT_EQ(control->StopRegisteredStreams(), ACF_OK);
  }
  done = true;
  clock.join();
  EXPECT_EQ(staleTicks, 0);
}

TEST_F(EditorThreadsTest, LettingTheHandlerGoWaitsForPicturesInFlight) {
  constexpr int kThreads = 2;
  constexpr int kPerThread = 300;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::vector<ACFPtr<FakeHost::FakeVideoBuffer>> buffers = SendFromThreads(kThreads, kPerThread, done);
    for (const auto& buffer : buffers) EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
  });
  while (hub.FramesReceived() == 0) std::this_thread::yield();
  hostHandler.reset();
  const int64_t receivedAtDestruction = hub.FramesReceived();
  sender.join();
  EXPECT_EQ(hub.FramesReceived(), receivedAtDestruction) << "nothing reaches the hub once the handler is gone";
}

// A hub that is slow to start its clock: it holds the host handler's mutex until released.
struct SlowClockHub final : HostHandlerDelegate {
  std::promise<void> entered, release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<int> frames{0};
  void HostHandler_SetNotificationCallbackQ(HWSDK::IHWSDKNotification*, HWSDK::INotifyParams_TOFCallback*) override {}
  void HostHandler_SetAudioCallbacksQ(HWSDK::IAudio_Callbacks*) override {}
  void HostHandler_SetFpsInfo(const FpsInfo&) override {}
  void HostHandler_SetVideoUnavailable(bool) override {}
  void HostHandler_StartClock() override {
    entered.set_value();
    released.wait();
  }
  void HostHandler_StopClock() override {}
  void HostHandler_HandleVideoFrame(VideoFrame&&) override { ++frames; }
  void HostHandler_HandlePreloadedVideoFrames(std::vector<VideoFrame>&&) override {}
  void HostHandler_HandlePluginStatusChanged(PluginStatus) override {}
  void HostHandler_ClearMuxer() override {}
  void HostHandler_HandleResetBuffers() override {}
  void HostHandler_AsyncShowConfigureAlert() override {}
  bool HostHandler_IsControlServerListening() override { return true; }
  void HostHandler_AsyncShowControlServerUnavailableAlert() override {}
};

class EditorThreadsLockTest : public EditorThreadsTest {
 protected:
  EditorThreadsLockTest() { handlerHub = &slowHub; }

  SlowClockHub slowHub;
};

// A hub that is slow to start its clock holds up neither pictures nor the meters.
TEST_F(EditorThreadsLockTest, PicturesDoNotWaitForClockEvents) {
  std::thread starter([&] { EXPECT_EQ(audio->StartPlayRecCallbacks(), ACF_OK); });
  slowHub.entered.get_future().wait();
  // The starter holds the host handler's mutex inside the hub; a picture still gets through.
  auto buffer = host.MakeBuffer(FakeHost::FakePixelFormat::Bgra, 16, 16);
  EXPECT_EQ(video->SendVideoToPlayback(buffer.get()), ACF_OK);
  EXPECT_EQ(slowHub.frames.load(), 1);
  int32_t levels[2];
  EXPECT_EQ(audio->GetMeterValues(nullptr, levels), ACF_OK);
  slowHub.release.set_value();
  starter.join();
}

}  // namespace
}  // namespace Tamsel
