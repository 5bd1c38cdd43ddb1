// Editor threads that send pictures while others reconfigure the stream or let the device go.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "08-HostHandler-Avid/Component-Avid.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "08-HostHandler-Avid/HostHandlerTestHost-Avid.h"
#include "08-HostHandler-Avid/HostHandlerTesting-Avid.h"
#include "ACF/ErrorHelper.h"

namespace Tamsel {
namespace {

using HWSDK::StreamMode;
using HWSDK::StreamType;

// The host handler and the editor's control, as after GetHwControl.
class EditorThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostHandler = CreateHostHandlerUp(host.Unknown(), host.SingletonManager(), &hub);
    IACFUnknown* component = std::get<2>(host.Singletons()[0]);
    ASSERT_EQ(component->QueryInterface(IID_IPlugin_Setup, setup.outVoidArg()), ACF_OK);
    ACFPtr<HWcommon::IHw_InstanceEnumeration> enumeration;
    ASSERT_EQ(component->QueryInterface(IID_IHw_InstanceEnumeration, enumeration.outVoidArg()), ACF_OK);
    ASSERT_EQ(setup->Construct(host.ErrLog()), ACF_OK);
    ACFPtr<HWcommon::IHw_Instance> instance;
    ASSERT_EQ(enumeration->GetHwInstance(0, instance.outArg()), ACF_OK);
    ASSERT_EQ(enumeration->SelectHwInstance(instance.get()), ACF_OK);
    ASSERT_EQ(setup->GetHwControl(control.outArg()), ACF_OK);
    ASSERT_EQ(control->QueryInterface(IID_IVideo_Stream, video.outVoidArg()), ACF_OK);
    ASSERT_EQ(control->QueryInterface(IID_IAudio_Stream, audio.outVoidArg()), ACF_OK);
    format = host.MakeFormat(HWSDK::PixelFormat::BGRA, HWSDK::ColorSpace::RGB, 16, 16, 25);
    ASSERT_EQ(video->SetOutputFormat(format.get()), ACF_OK);
  }

  void TearDown() override {
    format = nullptr;
    video = nullptr;
    audio = nullptr;
    control = nullptr;
    if (!setup.isNull()) setup->Disconnect();
    setup = nullptr;
    hostHandler.reset();
    host.ReleaseSingletons();
    ReleaseErrorHelper();
    EXPECT_TRUE(host.AllReleasedButOwn()) << host.Describe();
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

  Testing::TestHost host;
  Testing::RecordingHostHandlerDelegate hub;
  std::unique_ptr<HostHandler> hostHandler;
  ACFPtr<HWSDK::IPlugin_Setup> setup;
  ACFPtr<HWSDK::IHw_Control> control;
  ACFPtr<HWSDK::IVideo_Stream> video;
  ACFPtr<HWSDK::IAudio_Stream> audio;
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

// A hub that is slow to start its clock holds up neither pictures nor the meters.
TEST(EditorThreadsLockTest, PicturesDoNotWaitForClockEvents) {
  struct Hub final : HostHandlerDelegate {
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
  } hub;

  Testing::TestHost host;
  {
    auto hostHandler = CreateHostHandlerUp(host.Unknown(), host.SingletonManager(), &hub);
    IACFUnknown* component = std::get<2>(host.Singletons()[0]);
    ACFPtr<HWSDK::IPlugin_Setup> setup;
    ACFPtr<HWcommon::IHw_InstanceEnumeration> enumeration;
    ASSERT_EQ(component->QueryInterface(IID_IPlugin_Setup, setup.outVoidArg()), ACF_OK);
    ASSERT_EQ(component->QueryInterface(IID_IHw_InstanceEnumeration, enumeration.outVoidArg()), ACF_OK);
    ASSERT_EQ(setup->Construct(host.ErrLog()), ACF_OK);
    ACFPtr<HWcommon::IHw_Instance> instance;
    ASSERT_EQ(enumeration->GetHwInstance(0, instance.outArg()), ACF_OK);
    ASSERT_EQ(enumeration->SelectHwInstance(instance.get()), ACF_OK);
    ACFPtr<HWSDK::IHw_Control> control;
    ASSERT_EQ(setup->GetHwControl(control.outArg()), ACF_OK);
    ACFPtr<HWSDK::IVideo_Stream> video;
    ACFPtr<HWSDK::IAudio_Stream> audio;
    ASSERT_EQ(control->QueryInterface(IID_IVideo_Stream, video.outVoidArg()), ACF_OK);
    ASSERT_EQ(control->QueryInterface(IID_IAudio_Stream, audio.outVoidArg()), ACF_OK);
    auto format = host.MakeFormat(HWSDK::PixelFormat::BGRA, HWSDK::ColorSpace::RGB, 16, 16, 25);
    ASSERT_EQ(video->SetOutputFormat(format.get()), ACF_OK);

    std::thread starter([&] { EXPECT_EQ(audio->StartPlayRecCallbacks(), ACF_OK); });
    hub.entered.get_future().wait();
    // The starter holds the host handler's mutex inside the hub; a picture still gets through.
    auto buffer = host.MakeBuffer(FakeHost::FakePixelFormat::Bgra, 16, 16);
    EXPECT_EQ(video->SendVideoToPlayback(buffer.get()), ACF_OK);
    EXPECT_EQ(hub.frames.load(), 1);
    int32_t levels[2];
    EXPECT_EQ(audio->GetMeterValues(nullptr, levels), ACF_OK);
    hub.release.set_value();
    starter.join();
    buffer = nullptr;
    format = nullptr;
    setup->Disconnect();
  }
  host.ReleaseSingletons();
  ReleaseErrorHelper();
  EXPECT_TRUE(host.AllReleasedButOwn()) << host.Describe();
}

}  // namespace
}  // namespace Tamsel
