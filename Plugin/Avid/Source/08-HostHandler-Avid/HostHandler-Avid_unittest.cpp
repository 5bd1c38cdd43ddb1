/*
 * Drives a host handler through the hardware control it registered, taking the editor's calls in
 * their real order, and checks what comes out at the far end. Results are read in two places: the
 * event names and values that a recording hub collected, and the playback counters in the
 * handler's shared data. A playback runs as configure, send pictures, register both streams, start
 * them together, send more, register both for stop, stop. The last two cases destroy the handler
 * while the control is still held, to fix what an orphaned control does and how a second handler
 * takes it over.
 */
#include "08-HostHandler-Avid/HostHandler-Avid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "08-HostHandler-Avid/HostHandlerControlTest-Avid.h"
#include "08-HostHandler-Avid/HostHandlerTesting-Avid.h"

namespace Tamsel {
namespace {

using HWSDK::StreamMode;
using HWSDK::StreamType;

// A host handler with the editor's hardware control in hand, and its sharing face.
class HostHandlerTest : public Testing::HostHandlerControlTest {
 protected:
  // A failed ASSERT in the base SetUp returns from that function alone, so the check keeps this
  // one from calling through a control that was not obtained.
  void SetUp() override {
    HostHandlerControlTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(control->QueryInterface(IID_IHw_Sharing, sharing.outVoidArg()), ACF_OK);
    // The pointer belongs to the handler, so a test that resets the handler must not touch
    // sharedData afterwards.
    sharedData = hostHandler->GetSharedDataPtr();
  }

  // The buffers and the sharing face go before the base class runs, because its TearDown expects
  // the component to be destroyed and every host object to be back at one reference. A reference
  // still held here would fail both checks.
  void TearDown() override {
    buffers.clear();
    sharing = nullptr;
    HostHandlerControlTest::TearDown();
  }

  // The format is released on return. A failed ASSERT leaves this helper but not the test that
  // called it.
  void SetOutputFormat(HWSDK::RateCode rateCode) {
    auto format = host.MakeFormat(HWSDK::PixelFormat::CbYCrY, HWSDK::ColorSpace::YCbCr_709, 1280, 720, rateCode);
    ASSERT_EQ(video->SetOutputFormat(format.get()), ACF_OK);
  }
  // Keeps a reference to each buffer sent, so that a test can ask later whether the buffer was
  // completed.
  void Send(int count) {
    for (int i = 0; i < count; ++i) {
      auto buffer = host.MakeBuffer(FakeHost::FakePixelFormat::Uyvy709, 1280, 720);
      ASSERT_EQ(video->SendVideoToPlayback(buffer.get()), ACF_OK);
      buffers.push_back(buffer);
    }
  }
  // Both streams are registered first and then started by one call; pictures preloaded for the
  // start can reach the hub during the video registration, before that call.
  void Start(StreamMode mode) {
    ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::VideoStream, mode), ACF_OK);
    ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::AudioStream, mode), ACF_OK);
    uint64_t startFrame = 0;
    ASSERT_EQ(control->SyncStartRegisteredStreams(0, &startFrame), ACF_OK);
  }
  void Stop() {
    ASSERT_EQ(control->RegisterStreamForStop(StreamType::VideoStream), ACF_OK);
    ASSERT_EQ(control->RegisterStreamForStop(StreamType::AudioStream), ACF_OK);
    ASSERT_EQ(control->StopRegisteredStreams(), ACF_OK);
  }
  // Copies the counters under one lock, so the values belong to the same moment. The playback mode
  // is left out and has to be read separately.
  std::vector<int64_t> Counters() {
    std::lock_guard lock(sharedData->mutex);
    return {sharedData->tofCount, sharedData->preloadedCount, sharedData->tofAtStart, sharedData->receivedFrames,
            sharedData->underrunCount};
  }

  HostHandlerSharedData* sharedData = nullptr;
  ACFPtr<HWSDK::IHw_Sharing> sharing;
  std::vector<ACFPtr<FakeHost::FakeVideoBuffer>> buffers;
};

TEST_F(HostHandlerTest, RegistersTheComponentAsTheEditorsSingleton) {
  auto [componentId, classId, object] = host.Singletons()[0];
  EXPECT_EQ(componentId, ACFCompID_OpenIO_Tamsel_Component);
  EXPECT_EQ(classId, CLSID_OpenIO_Tamsel_Component);
  EXPECT_NE(object, nullptr);
}

TEST_F(HostHandlerTest, AcquiringAndReleasingReportThePluginStatus) {
  ASSERT_EQ(sharing->AcquireHardware(), ACF_OK);
  // The repeated acquisition must add no events to the expected list.
  ASSERT_EQ(sharing->AcquireHardware(), ACF_OK);
  EXPECT_EQ(hub.Events(), (std::vector<std::string>{"PluginStatus", "VideoUnavailable"}));
  // Acquired alone does not mean enabled: both flags stay false until a stream is registered for
  // start.
  EXPECT_EQ(hub.PluginStatuses(), (std::vector<PluginStatus>{{false, false}}));

  // The first registration after the acquisition reports the plug-in enabled, once.
  hub.ClearEvents();
  ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::AudioStream, StreamMode::PlayStreaming), ACF_OK);
  EXPECT_EQ(hub.Events(), (std::vector<std::string>{"PluginStatus", "VideoAvailable"}));
  EXPECT_EQ(hub.PluginStatuses().back(), (PluginStatus{true, true}));

  // Clearing removes the event names but not the recorded statuses, which is why the checks look
  // at back().
  hub.ClearEvents();
  ASSERT_EQ(sharing->ReleaseHardware(), ACF_OK);
  EXPECT_EQ(hub.Events(), (std::vector<std::string>{"PluginStatus", "VideoUnavailable", "ClearMuxer"}));
  EXPECT_EQ(hub.PluginStatuses().back(), (PluginStatus{false, false}));
}

TEST_F(HostHandlerTest, RegistrationWithoutAcquisitionReportsThePluginDisabled) {
  // Here audio registers first, and the first registration of either kind triggers the report. The
  // second one adds nothing.
  ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::AudioStream, StreamMode::PlayStreaming), ACF_OK);
  ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  EXPECT_EQ(hub.Events(), (std::vector<std::string>{"PluginStatus", "VideoUnavailable"}));
  EXPECT_EQ(hub.PluginStatuses(), (std::vector<PluginStatus>{{false, false}}));
}

// The editor's first registration for start after it acquired the device enables the plug-in's
// video, which starts the video monitor, before the pictures preloaded for that start arrive: the
// monitor keeps them instead of dropping them.
TEST_F(HostHandlerTest, TheFirstStartEnablesTheVideoBeforeItsPreloadedPicturesArrive) {
  ASSERT_EQ(sharing->AcquireHardware(), ACF_OK);
  SetOutputFormat(25);
  ASSERT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  // The stream is configured but not started, so these three pictures are held back and come as
  // one batch with the registration below.
  Send(3);
  hub.ClearEvents();
  ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  EXPECT_EQ(hub.Events(), (std::vector<std::string>{"PluginStatus", "VideoAvailable", "PreloadedVideoFrames"}));
  EXPECT_EQ(hub.PluginStatuses().back(), (PluginStatus{true, true}));
}

TEST_F(HostHandlerTest, PreloadedBatchStartsTheReceivedCount) {
  SetOutputFormat(25);
  {
    // Seeds values the start has to treat differently: 17 is kept and copied to tofAtStart, while
    // the 3 underruns are reset to 0.
    std::lock_guard lock(sharedData->mutex);
    sharedData->tofCount = 17;
    sharedData->underrunCount = 3;
  }
  ASSERT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  Send(4);
  EXPECT_EQ(hub.FramesReceived(), 0);
  // The start releases the four held pictures. They become the first four receivedFrames, and
  // preloadedCount drops back to 0.
  Start(StreamMode::PlayStreaming);
  EXPECT_EQ(hub.FramesReceived(), 4);
  // tofCount, preloadedCount, tofAtStart, receivedFrames, underrunCount
  EXPECT_EQ(Counters(), (std::vector<int64_t>{17, 0, 17, 4, 0}));
  {
    // The scope ends the lock before Counters() takes the same mutex, which is not recursive.
    std::lock_guard lock(sharedData->mutex);
    EXPECT_EQ(sharedData->playbackModeQ, VideoPlaybackMode::Streaming);
  }
  // With the stream running, pictures are passed on as they come: receivedFrames goes from 4 to 6
  // and preloadedCount stays 0.
  Send(2);
  EXPECT_EQ(Counters(), (std::vector<int64_t>{17, 0, 17, 6, 0}));
  Stop();
  std::lock_guard lock(sharedData->mutex);
  EXPECT_EQ(sharedData->playbackModeQ, std::nullopt);
  EXPECT_EQ(sharedData->receivedFrames, 6) << "the counters keep their values until the next start";
}

TEST_F(HostHandlerTest, PicturesOfSingleFramePlaybackAreMarked) {
  SetOutputFormat(25);
  Send(1);  // no playback mode yet
  ASSERT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlaySingleFrame), ACF_OK);
  Start(StreamMode::PlaySingleFrame);
  Send(1);
  Stop();
  ASSERT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  Start(StreamMode::PlayStreaming);
  Send(1);
  // The hub notes a flag for pictures delivered singly, not for batches, so three flags also show
  // that none of the three was preloaded.
  EXPECT_EQ(hub.SingleFrameFlags(), (std::vector<bool>{false, true, false}));
  // The hub keeps no frames by default, so by now each buffer must have been reported complete,
  // and not twice.
  for (auto& buffer : buffers) EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
}

// Repeated starts and stops collapse: four calls give one StartClock and one StopClock.
TEST_F(HostHandlerTest, PlayAndRecordCallbacksStartAndStopTheClock) {
  ASSERT_EQ(audio->StartPlayRecCallbacks(), ACF_OK);
  ASSERT_EQ(audio->StartPlayRecCallbacks(), ACF_OK);
  ASSERT_EQ(audio->StopPlayRecCallbacks(), ACF_OK);
  ASSERT_EQ(audio->StopPlayRecCallbacks(), ACF_OK);
  EXPECT_EQ(hub.Events(), (std::vector<std::string>{"StartClock", "StopClock"}));
}

TEST_F(HostHandlerTest, OutputMetersOnlyWhileTheCallbacksRun) {
  // The test stands in for the clock thread here. The stored values stay 40 and 41 throughout, so
  // the zeros read below come from the callbacks not running.
  sharedData->outputMeters[0] = 40;
  sharedData->outputMeters[1] = 41;
  int32_t input[2], output[2];
  ASSERT_EQ(audio->GetMeterValues(input, output), ACF_OK);
  EXPECT_EQ((std::vector<int32_t>{output[0], output[1]}), (std::vector<int32_t>{0, 0}));
  ASSERT_EQ(audio->StartPlayRecCallbacks(), ACF_OK);
  ASSERT_EQ(audio->GetMeterValues(input, output), ACF_OK);
  EXPECT_EQ((std::vector<int32_t>{output[0], output[1]}), (std::vector<int32_t>{40, 41}));
  ASSERT_EQ(audio->StopPlayRecCallbacks(), ACF_OK);
  ASSERT_EQ(audio->GetMeterValues(input, output), ACF_OK);
  EXPECT_EQ((std::vector<int32_t>{output[0], output[1]}), (std::vector<int32_t>{0, 0}));
}

TEST_F(HostHandlerTest, FormatSetsTheFrameRateAndCallbacksPassThrough) {
  // Code 23 stands for the fractional rate: a frame lasts 1001/24000 s, about 23.976 frames a
  // second. Code 50 gives the denominator 50.
  SetOutputFormat(23);
  SetOutputFormat(50);
  ASSERT_EQ(hub.FpsInfos().size(), 2u);
  EXPECT_EQ(hub.FpsInfos()[0].frameDurationNumerator, 1001);
  EXPECT_EQ(hub.FpsInfos()[0].frameDurationDenominator, 24000);
  EXPECT_EQ(hub.FpsInfos()[1].frameDurationDenominator, 50);

  auto notification = host.MakeNotification();
  auto callbacks = host.MakeAudioCallbacks();
  ASSERT_EQ(control->SetNotificationCallback(notification.get()), ACF_OK);
  ASSERT_EQ(audio->InitializeCallbacks(callbacks.get()), ACF_OK);
  // Passing null must reach the hub as a clear event of its own, so that it lets go of the
  // pointers it was given.
  ASSERT_EQ(control->SetNotificationCallback(nullptr), ACF_OK);
  ASSERT_EQ(audio->InitializeCallbacks(nullptr), ACF_OK);
  HWSDK::ResetStatus status{};
  ASSERT_EQ(control->Reset(HWSDK::ResetType::Buffer, &status), ACF_OK);
  EXPECT_EQ(hub.Events(), (std::vector<std::string>{"SetFpsInfo", "SetFpsInfo", "SetNotification", "SetAudioCallbacks",
                                                    "ClearNotification", "ClearAudioCallbacks", "ResetBuffers"}));
  notification = nullptr;
  callbacks = nullptr;
}

// A format whose rate code the device does not offer leaves the clock at its rate: a code such as
// 100000 would otherwise become 100000 ticks a second.
TEST_F(HostHandlerTest, ARateCodeNotOfferedLeavesTheFrameRate) {
  SetOutputFormat(25);
  // The helper asserts ACF_OK, so the control still accepts these formats; what must be absent is
  // a second frame rate report.
  for (HWSDK::RateCode rateCode : {100000, 0, -1, 61}) SetOutputFormat(rateCode);
  ASSERT_EQ(hub.FpsInfos().size(), 1u);
  EXPECT_EQ(hub.FpsInfos()[0].frameDurationDenominator, 25);
}

TEST_F(HostHandlerTest, AControlTheEditorStillHoldsCallsNoOneOnceTheHandlerIsGone) {
  SetOutputFormat(25);
  // From here the control has no handler behind it, yet its calls must still return ACF_OK.
  hostHandler.reset();
  // Drops the SetFpsInfo event of the format set above, so that the list has to stay empty from
  // here on.
  hub.ClearEvents();
  Send(1);
  ASSERT_EQ(sharing->AcquireHardware(), ACF_OK);
  ASSERT_EQ(audio->StartPlayRecCallbacks(), ACF_OK);
  EXPECT_TRUE(hub.Events().empty());
  EXPECT_TRUE(buffers[0]->IsCompletedExactlyOnce()) << "completed at once";
}

TEST_F(HostHandlerTest, AnotherStartUpTakesUpTheComponentTheEditorStillHolds) {
  // The hub goes and a new one comes while the editor's manager keeps the first component.
  IACFUnknown* first = std::get<2>(host.Singletons()[0]);
  // The first handler is gone before the second is made; the component survives because the host's
  // singleton list and the test's pointers still hold it.
  hostHandler.reset();
  Testing::RecordingHostHandlerDelegate secondHub;
  hostHandler = CreateHostHandlerUp(host.Unknown(), host.SingletonManager(), &secondHub);
  // The second handler registers again, which adds a list entry, but the entry names the same
  // object as the first.
  ASSERT_EQ(host.Singletons().size(), 2u);
  EXPECT_EQ(std::get<2>(host.Singletons()[1]), first);

  // The control the editor already holds now reports to the new hub.
  ASSERT_EQ(sharing->AcquireHardware(), ACF_OK);
  EXPECT_EQ(secondHub.Events(), (std::vector<std::string>{"PluginStatus", "VideoUnavailable"}));
  EXPECT_TRUE(hub.Events().empty());

  // And so does a control acquired after a disconnect.
  secondHub.ClearEvents();
  ASSERT_EQ(setup->Disconnect(), ACF_OK);
  control = nullptr;
  ASSERT_EQ(setup->GetHwControl(control.outArg()), ACF_OK);
  ACFPtr<HWSDK::IHw_Sharing> newSharing;
  ASSERT_EQ(control->QueryInterface(IID_IHw_Sharing, newSharing.outVoidArg()), ACF_OK);
  // The acquisition went through the old control and the release goes through the new one; it is
  // reported in full all the same.
  ASSERT_EQ(newSharing->ReleaseHardware(), ACF_OK);
  EXPECT_EQ(secondHub.Events(), (std::vector<std::string>{"PluginStatus", "VideoUnavailable", "ClearMuxer"}));
  newSharing = nullptr;
  // secondHub is a local and dies at the end of this body, before TearDown runs. The handler must
  // go first, since its delegate has to outlive it.
  hostHandler.reset();
}

}  // namespace
}  // namespace Tamsel
