// The editor drives the device from start-up to shut-down through the fake host, as it does when
// it plays a sequence in each of the three picture formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "08-HostHandler-Avid/Component-Avid.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "08-HostHandler-Avid/HostHandlerTesting-Avid.h"
#include "ACF/ErrorHelper.h"
#include "FakeHost/FakeAudioCallbacks.h"
#include "FakeHost/FakeErrLog.h"
#include "FakeHost/FakeHostUnknown.h"
#include "FakeHost/FakeNotificationSink.h"
#include "FakeHost/FakeObject.h"
#include "FakeHost/FakeSingletonManager.h"
#include "FakeHost/FakeVideoBuffer.h"
#include "HWcommon/HWcommon_TimerTesting.h"

namespace Tamsel {
namespace {

using HWSDK::ColorSpace;
using HWSDK::PixelFormat;
using HWSDK::StreamMode;
using HWSDK::StreamType;

// One pass of the scenario: the values that pick a format from those offered, the matching fake
// buffer layout, and the frame duration the hub must be told. A duration is numerator over
// denominator in seconds, so 1001/30000 is about 33.37 ms.
struct Pass {
  PixelFormat pixelFormat;
  ColorSpace colorSpace;
  FakeHost::FakePixelFormat bufferFormat;
  int32_t width, height;
  // Compared with what GetRateCode returns and not used as the rate itself: code 29 goes with
  // 30000/1001, about 29.97 frames per second.
  HWSDK::RateCode rateCode;
  int64_t frameDurationNumerator, frameDurationDenominator;
};

// Size, rate and buffer layout differ in every row, so a value left over from the pass before
// fails the checks of the next one.
const Pass kPasses[] = {
    {PixelFormat::CbYCrY, ColorSpace::YCbCr_709, FakeHost::FakePixelFormat::Uyvy709, 1920, 1080, 25, 1, 25},
    {PixelFormat::CbYCrY, ColorSpace::YCbCr_601, FakeHost::FakePixelFormat::Uyvy601, 1280, 720, 29, 1001, 30000},
    {PixelFormat::BGRA, ColorSpace::RGB, FakeHost::FakePixelFormat::Bgra, 4096, 2160, 23, 1001, 24000},
};

constexpr int kPreloadedFrames = 3;
constexpr int kPlayedFrames = 4;

// EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
// query the test therefore goes on with whatever the pointer holds.
template <typename Face>
ACFPtr<Face> Query(IACFUnknown* object, const acfUID& iid) {
  ACFPtr<Face> face;
  EXPECT_EQ(object->QueryInterface(iid, face.outVoidArg()), ACF_OK);
  return face;
}

// The format among those offered with the pass's values, read back through its getters.
ACFPtr<HWSDK::IVideo_BasicFormat> FindFormat(const std::vector<ACFPtr<HWSDK::IVideo_BasicFormat>>& formats,
                                             const Pass& pass) {
  // The first format that matches in all five values wins. Null means that none did, and the
  // caller must check for it before use.
  for (const auto& format : formats) {
    // The getters' results are not checked, so the locals start at zero: a getter that writes
    // nothing leaves a size of 0, which no pass has.
    PixelFormat pixelFormat{};
    ColorSpace colorSpace{};
    int32_t width = 0, height = 0;
    HWSDK::RateCode rateCode = 0;
    format->GetPixelFormat(&pixelFormat);
    format->GetColorSpace(&colorSpace);
    format->GetFrameSize(&width, &height);
    format->GetRateCode(&rateCode);
    if (pixelFormat == pass.pixelFormat && colorSpace == pass.colorSpace && width == pass.width &&
        height == pass.height && rateCode == pass.rateCode) {
      return format;
    }
  }
  return nullptr;
}

TEST(EditorScenarioTest, PlaysEachPictureFormatAndGivesEverythingBack) {
  // Taken before the first fake is made, so that the last check compares against this baseline and
  // not against zero. The block below holds all the fakes' pointers, which are gone by then.
  const int64_t liveFakesBefore = FakeHost::FakeObject::LiveCount();
  HWcommon::Testing::ScopedManualClock clock(10'000'000);
  {
    ACFPtr<FakeHost::FakeHostUnknown> host = FakeHost::MakeFake<FakeHost::FakeHostUnknown>();
    ACFPtr<FakeHost::FakeErrLog> errLog = FakeHost::MakeFake<FakeHost::FakeErrLog>();
    // The handler gets a plain pointer to the hub, so the hub is declared first. Locals are
    // destroyed in reverse order, and the hub thus outlives the handler even when an ASSERT leaves
    // the test early.
    Testing::RecordingHostHandlerDelegate hub;
    hub.convertFrames = true;
    std::unique_ptr<HostHandler> hostHandler = CreateHostHandlerUp(host.get(), &host->SingletonManager(), &hub);
    std::vector<ACFPtr<FakeHost::FakeVideoBuffer>> buffers;
    {
      // Start-up: the singleton, set-up and the instance.
      ASSERT_EQ(host->SingletonManager().SingletonCount(), 1);
      // The interface pointers live in this inner block, so their references are dropped before
      // the reference counts are checked further down.
      ACFPtr<IACFUnknown> component;
      ASSERT_EQ(host->SingletonManager().GetSingleton(ACFCompID_OpenIO_Tamsel_Component, IID_IACFUnknown,
                                                      component.outVoidArg()),
                ACF_OK);
      EXPECT_EQ(host->SingletonManager().ClassIdOf(ACFCompID_OpenIO_Tamsel_Component), CLSID_OpenIO_Tamsel_Component);
      auto singleton = Query<IACFSingleton>(component.get(), IID_IACFSingleton);
      auto setup = Query<HWSDK::IPlugin_Setup>(component.get(), IID_IPlugin_Setup);
      auto enumeration = Query<HWcommon::IHw_InstanceEnumeration>(component.get(), IID_IHw_InstanceEnumeration);
      // The start-up steps build on each other: Init, Construct, selecting the instance, then
      // fetching the control. Shut-down goes back the other way with ReleaseHardware, Disconnect
      // and Term.
      ASSERT_EQ(singleton->Init(), ACF_OK);
      ASSERT_EQ(singleton->GetStatus(), 2);
      ASSERT_EQ(setup->Construct(errLog.get()), ACF_OK);
      uint32_t instanceCount = 0;
      ASSERT_EQ(enumeration->GetNumHwInstances(&instanceCount), ACF_OK);
      ASSERT_EQ(instanceCount, 1u);
      ACFPtr<HWcommon::IHw_Instance> instance;
      ASSERT_EQ(enumeration->GetHwInstance(0, instance.outArg()), ACF_OK);
      ASSERT_EQ(enumeration->SelectHwInstance(instance.get()), ACF_OK);

      // Acquisition and what the editor reads of the device.
      ACFPtr<HWSDK::IHw_Control> control;
      ASSERT_EQ(setup->GetHwControl(control.outArg()), ACF_OK);
      auto capabilities = Query<HWSDK::IHw_Capabilities>(control.get(), IID_IHw_Capabilities);
      auto check = Query<HWSDK::IHw_Check>(control.get(), IID_IHw_Check);
      auto sharing = Query<HWSDK::IHw_Sharing>(control.get(), IID_IHw_Sharing);
      auto video = Query<HWSDK::IVideo_Stream>(control.get(), IID_IVideo_Stream);
      auto audio = Query<HWSDK::IAudio_Stream>(control.get(), IID_IAudio_Stream);
      ASSERT_TRUE(sharing->CanHardwareBeShared());
      int trueCapabilities = 0;
      // Each type from 1 to 20 must be answered, whether or not it is supported. Value is reset
      // every round, and with answers of 0 or 1 the sum is the number of supported types.
      for (int32_t type = 1; type <= 20; ++type) {
        int value = 0;
        ASSERT_TRUE(capabilities->DetermineCapabilities(static_cast<HWSDK::CapabilitiesBooleanType>(type), &value));
        trueCapabilities += value;
      }
      EXPECT_EQ(trueCapabilities, 6);
      HWSDK::SystemStatus systemStatus{};
      ASSERT_EQ(check->SystemCheck(&systemStatus, nullptr), ACF_OK);
      ACFPtr<HWSDK::IHw_VersionedResourceEnumerator> resources;
      ASSERT_EQ(check->EnumVersionedResources(resources.outArg()), ACF_OK);
      ACFPtr<IACFString> lockedToName;
      ASSERT_EQ(control->LockedToName(lockedToName.outArg()), ACF_OK);
      ASSERT_EQ(sharing->AcquireHardware(), ACF_OK);
      // The whole list is compared, so a status sent earlier in start-up would fail here as well
      // as a wrong one.
      EXPECT_EQ(hub.PluginStatuses(), (std::vector<PluginStatus>{{false, false}}));

      // Formats and rates.
      ACFPtr<HWSDK::IVideo_FormatEnumerator> formatEnumerator;
      ASSERT_EQ(video->EnumVideoFormat(formatEnumerator.outArg()), ACF_OK);
      uint32_t formatCount = 0;
      ASSERT_EQ(formatEnumerator->GetFormatCount(&formatCount), ACF_OK);
      ASSERT_EQ(formatCount, 360u);
      // Kept for the whole test, so that each pass can search the formats without enumerating them
      // again.
      std::vector<ACFPtr<HWSDK::IVideo_BasicFormat>> formats(formatCount);
      for (auto& format : formats) ASSERT_EQ(formatEnumerator->NextFormat(format.outArg()), ACF_OK);
      ACFPtr<HWSDK::IAudio_SampleRateEnumerator> rateEnumerator;
      ASSERT_EQ(audio->EnumSampleRates(rateEnumerator.outArg()), ACF_OK);
      HWSDK::AudioSampleRate rate{};
      ASSERT_EQ(rateEnumerator->NextSampleRate(&rate), ACF_OK);
      ASSERT_EQ(audio->SetSampleRate(rate), ACF_OK);
      int32_t channels = 0;
      ASSERT_EQ(audio->GetCurrentNumOutputChannels(&channels), ACF_OK);
      ASSERT_EQ(channels, 2);

      // The callbacks.
      auto notification = FakeHost::MakeFake<FakeHost::FakeNotificationSink>();
      auto audioCallbacks = FakeHost::MakeFake<FakeHost::FakeAudioCallbacks>();
      ASSERT_EQ(control->SetNotificationCallback(notification.get()), ACF_OK);
      ASSERT_EQ(audio->InitializeCallbacks(audioCallbacks.get()), ACF_OK);
      int32_t playBufferSize = 0;
      ASSERT_EQ(audio->ConfigureAudioPlayRecordBuffers(1920, &playBufferSize, 2, nullptr, 0, nullptr, 0, nullptr,
                                                       48000.0, 0),
                ACF_OK);

      // The acquisition, callbacks and audio buffers are set up once and shared by all passes.
      // Each later pass thus also shows that the stop before it left the device ready for another
      // format.
      for (const Pass& pass : kPasses) {
        SCOPED_TRACE(static_cast<int>(pass.bufferFormat));
        ACFPtr<HWSDK::IVideo_BasicFormat> format = FindFormat(formats, pass);
        ASSERT_FALSE(format.isNull());
        ASSERT_EQ(video->SetOutputFormat(format.get()), ACF_OK);
        // Calling back() on an empty vector is undefined, hence the check first. From the second
        // pass on the list already has entries, and the differing durations show that a new one
        // arrived.
        ASSERT_FALSE(hub.FpsInfos().empty());
        EXPECT_EQ(hub.FpsInfos().back().frameDurationNumerator, pass.frameDurationNumerator);
        EXPECT_EQ(hub.FpsInfos().back().frameDurationDenominator, pass.frameDurationDenominator);

        // Drops the codes of earlier calls, so the list compared below holds only what the two
        // ConfigureStream calls send, in their order.
        notification->Clear();
        ASSERT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
        ASSERT_EQ(control->ConfigureStream(StreamType::AudioStream, StreamMode::PlayStreaming), ACF_OK);
        EXPECT_EQ(notification->Codes(), (std::vector<int32_t>{0x3001, 0x3004}));

        // Preload: held until video is registered for start, then converted and completed.
        const size_t firstOfPass = buffers.size();
        // The hub's count is compared as a difference, since it may already include frames from
        // earlier passes.
        const int64_t framesBefore = hub.FramesReceived();
        for (int i = 0; i < kPreloadedFrames; ++i) {
          buffers.push_back(FakeHost::MakeFake<FakeHost::FakeVideoBuffer>(pass.bufferFormat, pass.width, pass.height));
          ASSERT_EQ(video->SendVideoToPlayback(buffers.back().get()), ACF_OK);
          EXPECT_FALSE(buffers.back()->IsCompleted());
        }
        // The frame count is read between the two registrations, which pins the release of the
        // held frames to the video one, before audio is registered and the clock started.
        ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
        EXPECT_EQ(hub.FramesReceived(), framesBefore + kPreloadedFrames);
        ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::AudioStream, StreamMode::PlayStreaming), ACF_OK);
        EXPECT_EQ(hub.PluginStatuses().back(), (PluginStatus{true, true}));

        uint64_t startFrame = 0;
        ASSERT_EQ(control->SyncStartRegisteredStreams(0, &startFrame), ACF_OK);
        EXPECT_EQ(startFrame, 1u);
        ASSERT_EQ(audio->StartPlayRecCallbacks(), ACF_OK);
        EXPECT_EQ(hub.Events().back(), "StartClock");

        for (int i = 0; i < kPlayedFrames; ++i) {
          // One frame duration in microseconds: 1 * 1000000 / 25 gives 40000, and 1001 * 1000000 /
          // 30000 gives 33366, rounded down. Dividing first would give 0 in integer arithmetic.
          clock.Advance(pass.frameDurationNumerator * 1'000'000 / pass.frameDurationDenominator);
          buffers.push_back(FakeHost::MakeFake<FakeHost::FakeVideoBuffer>(pass.bufferFormat, pass.width, pass.height));
          ASSERT_EQ(video->SendVideoToPlayback(buffers.back().get()), ACF_OK);
          EXPECT_TRUE(buffers.back()->IsCompletedExactlyOnce()) << "converted inside the call";
        }
        // The manual clock has moved four frame durations by now, so the position must be past
        // zero. After the stop it must read zero again.
        int64_t position = 0;
        ASSERT_EQ(audio->GetPosition(&position), ACF_OK);
        EXPECT_GT(position, 0);
        // Starts at a value other than the expected one, so that 0 can only come from the call.
        uint32_t underruns = 9;
        ASSERT_EQ(video->GetVideoUnderrunCount(&underruns), ACF_OK);
        EXPECT_EQ(underruns, 0u);
        {
          // The shared data is read under its mutex. The block ends the lock before the stop
          // calls, which would hang if they needed the same mutex.
          std::lock_guard lock(hostHandler->GetSharedDataPtr()->mutex);
          // Expects 3 + 4 = 7 in every pass, so this count must start afresh each time.
          EXPECT_EQ(hostHandler->GetSharedDataPtr()->receivedFrames, kPreloadedFrames + kPlayedFrames);
        }

        ASSERT_EQ(audio->StopPlayRecCallbacks(), ACF_OK);
        ASSERT_EQ(control->RegisterStreamForStop(StreamType::VideoStream), ACF_OK);
        ASSERT_EQ(control->RegisterStreamForStop(StreamType::AudioStream), ACF_OK);
        ASSERT_EQ(control->StopRegisteredStreams(), ACF_OK);
        ASSERT_EQ(audio->GetPosition(&position), ACF_OK);
        EXPECT_EQ(position, 0);
        EXPECT_EQ(hub.Events().back(), "StopClock");

        // Looks again after the stop, which must neither complete a buffer a second time nor call
        // into a completed one. With seven buffers a pass, firstOfPass is 0, 7 and 14.
        for (size_t i = firstOfPass; i < buffers.size(); ++i) {
          EXPECT_TRUE(buffers[i]->IsCompletedExactlyOnce()) << i;
          EXPECT_EQ(buffers[i]->CallsAfterCompletion(), 0) << i;
        }
      }

      // Shut-down, in the editor's order.
      ASSERT_EQ(control->SetNotificationCallback(nullptr), ACF_OK);
      ASSERT_EQ(audio->InitializeCallbacks(nullptr), ACF_OK);
      // Leaves only the events of ReleaseHardware in the list, whose exact order is checked next.
      hub.ClearEvents();
      ASSERT_EQ(sharing->ReleaseHardware(), ACF_OK);
      EXPECT_EQ(hub.Events(), (std::vector<std::string>{"PluginStatus", "VideoUnavailable", "ClearMuxer"}));
      ASSERT_EQ(setup->Disconnect(), ACF_OK);
      ASSERT_EQ(singleton->Term(), ACF_OK);
      EXPECT_EQ(singleton->GetStatus(), 4);
      EXPECT_TRUE(errLog->ErrorTexts().empty());
    }
    for (const auto& buffer : buffers) {
      EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
      // The one remaining reference is the vector's own, so this must run before the vector is
      // cleared.
      EXPECT_EQ(buffer->RefCount(), 1u) << "the plug-in holds no buffer any more";
    }
    buffers.clear();
    // The handler goes first, while the host and hub still exist, then the manager's references
    // and the error helper. Only after that are the counts expected to be down to the test's own
    // pointers.
    hostHandler.reset();
    host->SingletonManager().ReleaseAll();
    ReleaseErrorHelper();
    EXPECT_EQ(Avid::Component::GetSingletonInstanceQ(), nullptr);
    EXPECT_EQ(host->RefCount(), 1u);
    EXPECT_EQ(errLog->RefCount(), 1u);
  }
  EXPECT_EQ(FakeHost::FakeObject::LiveCount(), liveFakesBefore) << "every fake back at zero references";
}

}  // namespace
}  // namespace Tamsel
