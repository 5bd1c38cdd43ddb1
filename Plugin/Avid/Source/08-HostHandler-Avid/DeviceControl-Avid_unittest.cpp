/*
 * Drives DeviceControl through the interfaces an editor calls, with a fake host on one side and a
 * recording delegate on the other, and compares return codes, out values, delegate events, error
 * texts, log lines and buffer completions. Most tests share a fixture that acquires one control
 * and attaches the delegate; the acquisition tests and the refused-buffer cases build hosts of
 * their own, so that references can be counted per host. A picture goes in through
 * SendVideoToPlayback, waits in a queue while video is configured for PlayStreaming, and reaches
 * the delegate as a VideoFrame. Letting go of that frame completes the host's buffer, so the tests
 * take and drop the frames before they check completion. The error helper is set up before the
 * control is acquired and released before leftover references are counted.
 */
#include "08-HostHandler-Avid/DeviceControl-Avid.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "01-Base1/MiscFuncs-Avid.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "08-HostHandler-Avid/HostHandlerTesting-Avid.h"
#include "08-HostHandler-Avid/HostHandlerTestHost-Avid.h"
#include "ACF/ErrorHelper.h"
#include "FakeHost/FakeString.h"
#include "HWcommon/HWcommon_TimerTesting.h"
#include "Support/LogCapture.h"

namespace Tamsel::Avid {
namespace {

using FakeHost::FakePixelFormat;
using FakeHost::FakeVideoBuffer;
using FakeHost::TextOf;
using HWSDK::StreamMode;
using HWSDK::StreamType;
using Testing::RecordingDeviceControlDelegate;
using Testing::TestHost;

// Members are destroyed in reverse order of declaration, so the two control pointers go before the
// delegate, the log and the host they were made with. Keep the pointers last when adding members.
class DeviceControlTest : public ::testing::Test {
 protected:
  // Each step relies on the one before, hence ASSERT: a failure ends SetUp at once. GoogleTest
  // then skips the test body but still runs TearDown, which therefore has to cope with a control
  // that was not acquired.
  void SetUp() override {
    ASSERT_EQ(InitializeErrorHelper(host.ErrLog()), ACF_OK);
    // One call fills two out pointers with the same object, one as the host's interface and one as
    // the concrete class. Each of them owns a reference, so both have to be dropped before the
    // object can go.
    ASSERT_EQ(DeviceControl::AcquireDeviceControl(host.Instance(), host.ErrLog(), host.Unknown(), control.outArg(),
                                                  deviceControl.outArg()),
              ACF_OK);
    deviceControl->SetDelegateQ(&delegate);
  }

  // The delegate is detached first, so that nothing which happens while the control goes is
  // reported to it. Tests that check for leftover references have already dropped the pointers and
  // released the error helper themselves, so each step here may run a second time.
  void TearDown() override {
    // The pointer is null when a test has let the control go itself or when SetUp failed before
    // acquiring it.
    if (!deviceControl.isNull()) deviceControl->SetDelegateQ(nullptr);
    control = nullptr;
    deviceControl = nullptr;
    ReleaseErrorHelper();
  }

  // Sets the output format from a host format object with these values.
  void SetOutputFormat(HWSDK::PixelFormat pixelFormat, HWSDK::ColorSpace colorSpace, HWSDK::RateCode rateCode = 25) {
    ACFPtr<HWSDK::IVideo_BasicFormat> format = host.MakeFormat(pixelFormat, colorSpace, 1920, 1080, rateCode);
    // An ASSERT in a helper leaves the helper, not the test that called it: after a failure here
    // the test goes on with the failure recorded. The local format object is let go on return.
    ASSERT_EQ(deviceControl->SetOutputFormat(format.get()), ACF_OK);
  }
  // The format that the queue tests start from, at 1920 x 1080 and rate code 25. Their buffers are
  // mostly 64 x 32, which is accepted: a picture need not have the size of the output format.
  void SetUyvy709() { SetOutputFormat(HWSDK::PixelFormat::CbYCrY, HWSDK::ColorSpace::YCbCr_709); }

  // Three pictures for a streaming play: the first two sent while the device preloads, the third
  // left for the test to send.
  std::vector<ACFPtr<FakeVideoBuffer>> PreloadTwoOfThreePictures() {
    SetUyvy709();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in functions that return void. Configuring video for PlayStreaming is what opens the
    // queue; the format has to be set before, since a picture sent without one goes no further.
    EXPECT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
    std::vector<ACFPtr<FakeVideoBuffer>> buffers;
    for (int i = 0; i < 3; ++i) buffers.push_back(host.MakeBuffer(FakePixelFormat::Uyvy709, 64, 32));
    EXPECT_EQ(deviceControl->SendVideoToPlayback(buffers[0].get()), ACF_OK);
    EXPECT_EQ(deviceControl->SendVideoToPlayback(buffers[1].get()), ACF_OK);
    return buffers;
  }

  // As the editor's playback thread does while another of its threads is inside the device.
  void SendOnAnotherThread(FakeVideoBuffer* buffer) {
    std::thread sender([&] { EXPECT_EQ(deviceControl->SendVideoToPlayback(buffer), ACF_OK); });
    // Joining here means that the send has finished before the delegate's callback, from which
    // this is called, returns. If SendVideoToPlayback had to wait for the device call that is
    // still in progress, the join would not return and the test would hang.
    sender.join();
  }

  // Time stands still until a test advances it. The unit is the microsecond: the position test
  // advances by 1'000'000 and expects 1000 ms to have passed.
  HWcommon::Testing::ScopedManualClock clock{1'000'000};
  TestHost host;
  Testing::LogCapture log;
  RecordingDeviceControlDelegate delegate;
  // The same object as deviceControl, seen through the interface that the editor gets. Setting one
  // of the two to null does not destroy it while the other still holds its reference.
  ACFPtr<HWSDK::IHw_Control> control;
  ACFPtr<DeviceControl> deviceControl;
};

// ---- Creation ----

TEST(DeviceControlAcquireTest, RefusesMissingArgumentsAndForeignFamilies) {
  TestHost host;
  ASSERT_EQ(InitializeErrorHelper(host.ErrLog()), ACF_OK);
  struct Case {
    const char* name;
    const char* familyName;
    bool passErrLog, passUnknown, passInstance, passOutControl, passOutDeviceControl;
    ACFRESULT expected;
    // Whether a text appears in the host's error log. The row without an error log argument
    // expects none, although the error helper already holds that log: the refusal is then known
    // from the return code alone.
    bool reportedToEditor;
  };
  // Each row spoils one argument and leaves the others good, so the result can be put down to that
  // argument. The three family names differ from the accepted one by a missing last character, an
  // extra one and the case of the first letter, so a comparison by prefix or without regard to
  // case would fail here.
  const Case cases[] = {
      {"no error log", "TamselOpenIOFamily", false, true, true, true, true, ACF_E_POINTER, false},
      {"no host", "TamselOpenIOFamily", true, false, true, true, true, ACF_E_POINTER, true},
      {"no instance", "TamselOpenIOFamily", true, true, false, true, true, ACF_E_POINTER, true},
      {"no out control", "TamselOpenIOFamily", true, true, true, false, true, ACF_E_POINTER, true},
      {"no out device control", "TamselOpenIOFamily", true, true, true, true, false, ACF_E_POINTER, true},
      {"one character short", "TamselOpenIOFamil", true, true, true, true, true, ACF_E_INVALIDARG, true},
      {"one character long", "TamselOpenIOFamilyX", true, true, true, true, true, ACF_E_INVALIDARG, true},
      {"other case", "tamselOpenIOFamily", true, true, true, true, true, ACF_E_INVALIDARG, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is shared by the rows, so the texts of the row before have to be cleared for the
    // exact comparison at the end of the loop.
    host.ClearErrors();
    ACFPtr<HWcommon::IHw_Instance> instance = host.MakeInstance(c.familyName, "Tamsel");
    HWSDK::IHw_Control* outControl = nullptr;
    DeviceControl* outDeviceControl = nullptr;
    ACFRESULT result = DeviceControl::AcquireDeviceControl(
        c.passInstance ? instance.get() : nullptr, c.passErrLog ? host.ErrLog() : nullptr,
        c.passUnknown ? host.Unknown() : nullptr, c.passOutControl ? &outControl : nullptr,
        c.passOutDeviceControl ? &outDeviceControl : nullptr);
    EXPECT_EQ(result, c.expected);
    // A refused acquisition leaves both out pointers null, including when just one of them was
    // passed, so the caller has nothing to release.
    EXPECT_EQ(outControl, nullptr);
    EXPECT_EQ(outDeviceControl, nullptr);
    std::vector<std::string> expectedErrors;
    if (c.reportedToEditor) {
      expectedErrors.push_back(c.expected == ACF_E_POINTER ? "Error Code: ACF_E_POINTER" : "Error Code: ACF_E_INVALIDARG");
    }
    EXPECT_EQ(host.ErrorTexts(), expectedErrors);
  }
  // The helper was given the host's error log, so it is released before the host is asked whether
  // anything but its own references is still held.
  ReleaseErrorHelper();
  EXPECT_TRUE(host.AllReleasedButOwn()) << host.Describe();
}

TEST(DeviceControlAcquireTest, AControlThatCannotBeBuiltLeavesNothingBehind) {
  // In each round the host refuses to create one kind of component, so the construction breaks off
  // at whichever step needs it. Whatever had been built by then has to be released again. The
  // caller gets ACF_E_UNEXPECTED, not the ACF_E_OUTOFMEMORY that the host answered.
  for (const acfUID& componentId : {ACFCompID_ACFString, ACFCompID_HWSDKVideoFormat, ACFCompID_NotifyParams_TOFCallback}) {
    TestHost host;
    host.FailCreation(componentId, ACF_E_OUTOFMEMORY);
    HWSDK::IHw_Control* outControl = nullptr;
    DeviceControl* outDeviceControl = nullptr;
    EXPECT_EQ(DeviceControl::AcquireDeviceControl(host.Instance(), host.ErrLog(), host.Unknown(), &outControl,
                                                  &outDeviceControl),
              ACF_E_UNEXPECTED);
    EXPECT_EQ(outControl, nullptr);
    EXPECT_EQ(outDeviceControl, nullptr);
    EXPECT_TRUE(host.AllReleasedButOwn()) << host.Describe();
  }
}

TEST_F(DeviceControlTest, HoldsOneReferencePerOutPointerAndReleasesEverythingWhenGone) {
  // AddRef answers the new count: one for control, one for deviceControl and the one just added
  // make 3. The Release that follows takes the extra one back, as the test would otherwise keep
  // the object alive itself.
  EXPECT_EQ(deviceControl->AddRef(), 3u);
  deviceControl->Release();
  // The inner cast to IHw_Control matters: in a class with several bases the address of the object
  // and that of one base may differ. Comparing the raw DeviceControl address with the interface
  // pointer could fail although both belong to one object.
  EXPECT_EQ(static_cast<void*>(control.get()), static_cast<void*>(static_cast<HWSDK::IHw_Control*>(deviceControl.get())));
  deviceControl->SetDelegateQ(nullptr);
  control = nullptr;
  deviceControl = nullptr;
  ReleaseErrorHelper();
  EXPECT_TRUE(host.AllReleasedButOwn()) << host.Describe();
}

TEST_F(DeviceControlTest, AnswersItsFacesAndTheEditorsFactory) {
  void* unknown = nullptr;
  void* hwControl = nullptr;
  ASSERT_EQ(control->QueryInterface(IID_IACFUnknown, &unknown), ACF_OK);
  ASSERT_EQ(control->QueryInterface(IID_IHw_Control, &hwControl), ACF_OK);
  // Asking for IACFUnknown and for IHw_Control gives the same address, so a caller can compare the
  // results to tell whether two pointers mean one object. Each successful query added a reference,
  // which the next two lines give back.
  EXPECT_EQ(unknown, hwControl);
  static_cast<IACFUnknown*>(unknown)->Release();
  static_cast<IACFUnknown*>(hwControl)->Release();

  // Each of these queries has to succeed and hand over a reference. The test releases it through
  // IACFUnknown, the base that these interfaces have in common, without needing the concrete type.
  // A missed release would keep the control alive after the fixture lets go.
  for (const acfUID& iid : {IID_IHw_Capabilities, IID_IHw_Check, IID_IHw_Sharing, IID_IVideo_Stream,
                            IID_IAudio_Stream, IID_IACFComponentFactory}) {
    void* face = nullptr;
    ASSERT_EQ(control->QueryInterface(iid, &face), ACF_OK);
    ASSERT_NE(face, nullptr);
    static_cast<IACFUnknown*>(face)->Release();
  }
  void* face = reinterpret_cast<void*>(1);
  EXPECT_EQ(control->QueryInterface(IID_IVideo_Buffer, &face), ACF_E_NOINTERFACE);
  EXPECT_EQ(control->QueryInterface(IID_IHw_Control, nullptr), ACF_E_POINTER);
}

// ---- Null out pointers ----

TEST_F(DeviceControlTest, NullOutPointersAreRefusedWithTheirCodes) {
  // The results are stored in the table, so the calls run while the array is being initialised.
  // Braced initialisers are evaluated from left to right, so the calls happen in row order and the
  // error texts can be compared as an ordered list.
  struct Case {
    const char* operation;
    ACFRESULT result;
    ACFRESULT expected;
    bool isReportedToEditor;
  };
  const Case cases[] = {
      {"GetHwInstance", control->GetHwInstance(nullptr), ACF_E_POINTER, false},
      {"GetHardwareCapabilities", control->GetHardwareCapabilities(nullptr), ACF_E_POINTER, true},
      {"SyncStartRegisteredStreams", control->SyncStartRegisteredStreams(0, nullptr), ACF_E_POINTER, true},
      {"LockedToName", control->LockedToName(nullptr), ACF_E_INVALIDARG, false},
      {"GetStartDelayInFrames", control->GetStartDelayInFrames(nullptr), ACF_E_POINTER, true},
      {"Reset", control->Reset(HWSDK::ResetType::Buffer, nullptr), ACF_E_POINTER, false},
      {"SystemCheck", deviceControl->SystemCheck(nullptr, nullptr), ACF_E_POINTER, false},
      {"EnumVersionedResources", deviceControl->EnumVersionedResources(nullptr), ACF_E_INVALIDARG, true},
      {"EnumVideoFormat", deviceControl->EnumVideoFormat(nullptr), ACF_E_POINTER, true},
      {"EnumSampleRates", deviceControl->EnumSampleRates(nullptr), ACF_E_INVALIDARG, true},
      {"SetOutputFormat", deviceControl->SetOutputFormat(nullptr), ACF_E_POINTER, false},
      {"GetVideoUnderrunCount", deviceControl->GetVideoUnderrunCount(nullptr), ACF_E_POINTER, true},
      {"GetCurrentNumOutputChannels", deviceControl->GetCurrentNumOutputChannels(nullptr), ACF_E_POINTER, true},
      {"GetCurrentOutputSampleRate", deviceControl->GetCurrentOutputSampleRate(nullptr), ACF_E_POINTER, true},
      {"GetPosition", deviceControl->GetPosition(nullptr), ACF_E_POINTER, true},
      {"SendVideoToPlayback", deviceControl->SendVideoToPlayback(nullptr), ACF_E_UNEXPECTED, false},
  };
  std::vector<std::string> expectedErrors;
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.expected) << c.operation;
    if (c.isReportedToEditor) {
      // Neither the code nor the report follows one rule for all methods: LockedToName answers
      // ACF_E_INVALIDARG and reports nothing, EnumVersionedResources answers the same code and
      // reports it. The expected texts are therefore collected row by row.
      expectedErrors.push_back(c.expected == ACF_E_POINTER ? "Error Code: ACF_E_POINTER" : "Error Code: ACF_E_INVALIDARG");
    }
  }
  EXPECT_EQ(host.ErrorTexts(), expectedErrors);
  // None of the refused calls gets as far as the delegate. For SetOutputFormat this means that a
  // null format is not announced as a format change.
  EXPECT_TRUE(delegate.Events().empty());
}

// ---- Synchronised start and stop, position ----

TEST_F(DeviceControlTest, StartFrameIsTheLaterOfTheRequestAndTheNextTimeOfFrame) {
  // With 41 frames counted, the next one is 42. A request for frame 0 lies in the past and is
  // moved to 42, while a request for 100 is later than 42 and is kept.
  delegate.tofCount = 41;
  uint64_t startFrame = 0;
  ASSERT_EQ(control->SyncStartRegisteredStreams(0, &startFrame), ACF_OK);
  EXPECT_EQ(startFrame, 42u);
  ASSERT_EQ(control->SyncStartRegisteredStreams(100, &startFrame), ACF_OK);
  EXPECT_EQ(startFrame, 100u);

  // Without a delegate the count is taken as 0, so the next frame is 1: a request for 0 gives 1
  // and a request for 7 stays 7. The call succeeds either way.
  deviceControl->SetDelegateQ(nullptr);
  ASSERT_EQ(control->SyncStartRegisteredStreams(0, &startFrame), ACF_OK);
  EXPECT_EQ(startFrame, 1u);
  ASSERT_EQ(control->SyncStartRegisteredStreams(7, &startFrame), ACF_OK);
  EXPECT_EQ(startFrame, 7u);
}

TEST_F(DeviceControlTest, VideoStartSetsThePlaybackModeWithTheCountsOnce) {
  struct Case {
    StreamMode registeredMode;
    VideoPlaybackMode expectedMode;
  };
  // The third row shows that a registration with StreamMode::None is accepted and starts playback
  // as streaming. Each round ends with a stop, so the next one starts again from a stopped stream.
  for (Case c : {Case{StreamMode::PlayStreaming, VideoPlaybackMode::Streaming},
                 Case{StreamMode::PlaySingleFrame, VideoPlaybackMode::SingleFrame},
                 Case{StreamMode::None, VideoPlaybackMode::Streaming}}) {
    delegate.ClearEvents();
    uint64_t startFrame = 0;
    ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::VideoStream, c.registeredMode), ACF_OK);
    ASSERT_EQ(control->SyncStartRegisteredStreams(0, &startFrame), ACF_OK);
    // Running already, no new registration: nothing happens.
    ASSERT_EQ(control->SyncStartRegisteredStreams(0, &startFrame), ACF_OK);
    // Two starts were requested but StartVideoPlayback appears once: the first start uses up the
    // registration, and the second finds none.
    EXPECT_EQ(delegate.Events(), (std::vector<std::string>{"RegisterForSyncStart", "StartVideoPlayback"}));
    EXPECT_EQ(delegate.LastPlaybackMode(), std::optional<std::optional<VideoPlaybackMode>>(c.expectedMode));

    ASSERT_EQ(control->RegisterStreamForStop(StreamType::VideoStream), ACF_OK);
    ASSERT_EQ(control->StopRegisteredStreams(), ACF_OK);
    // The outer optional is filled and the inner one is empty, which says that a mode was set and
    // that it is no playback. A bare std::nullopt would stand for an empty outer optional and
    // would not match.
    EXPECT_EQ(delegate.LastPlaybackMode(), std::make_optional(std::optional<VideoPlaybackMode>()));
  }
}

TEST_F(DeviceControlTest, InvalidRegistrationsAreRefused) {
  SetUyvy709();
  // Opens the queue so that one picture is waiting when the invalid registration comes in. Without
  // it the test could not show that the queue ends even though the call is refused.
  ASSERT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  ACFPtr<FakeVideoBuffer> buffer = host.MakeBuffer(FakePixelFormat::Uyvy709, 64, 32);
  ASSERT_EQ(deviceControl->SendVideoToPlayback(buffer.get()), ACF_OK);
  delegate.ClearEvents();

  // The preload queue ends all the same: the queued picture is handed over.
  EXPECT_EQ(control->RegisterStreamForSyncStart(StreamType::VideoStream, static_cast<StreamMode>(5)),
            ACF_E_INVALIDARG);
  // The batch is the sole event: the delegate hears nothing of a registration that was refused, so
  // RegisterForSyncStart is missing from the list.
  EXPECT_EQ(delegate.Events(), (std::vector<std::string>{"PreloadedVideoFrames"}));
  EXPECT_EQ(control->RegisterStreamForSyncStart(StreamType::LTCStream, StreamMode::PlayStreaming), ACF_E_INVALIDARG);
  EXPECT_EQ(control->RegisterStreamForStop(static_cast<StreamType>(7)), ACF_E_INVALIDARG);
  EXPECT_EQ(host.ErrorTexts(), std::vector<std::string>(3, "Error Code: ACF_E_INVALIDARG"));

  // Nothing was registered: a start starts nothing.
  uint64_t startFrame = 0;
  ASSERT_EQ(control->SyncStartRegisteredStreams(0, &startFrame), ACF_OK);
  EXPECT_EQ(delegate.Events(), (std::vector<std::string>{"PreloadedVideoFrames"}));
}

TEST_F(DeviceControlTest, PositionCountsSamplesFromTheAudioStart) {
  // Starts at -1, so that the expected 0 must have been written by the call.
  int64_t position = -1;
  ASSERT_EQ(deviceControl->GetPosition(&position), ACF_OK);
  EXPECT_EQ(position, 0);

  ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::AudioStream, StreamMode::PlayStreaming), ACF_OK);
  uint64_t startFrame = 0;
  ASSERT_EQ(control->SyncStartRegisteredStreams(0, &startFrame), ACF_OK);
  ASSERT_EQ(deviceControl->GetPosition(&position), ACF_OK);
  // No time has passed, which would be 0 samples, yet the answer is 1. The value 0 is what the
  // test expects before the start and after the stop, so a running position differs from both from
  // its first moment.
  EXPECT_EQ(position, 1) << "0 ms after the start";
  // 1'000'000 microseconds are 1000 ms, and at 48 samples per millisecond that makes 48000.
  clock.Advance(1'000'000);
  ASSERT_EQ(deviceControl->GetPosition(&position), ACF_OK);
  EXPECT_EQ(position, 48000) << "1000 ms after the start";
  // Half a millisecond more is 1000.5 ms, cut down to 1000 before it is multiplied. Counting the
  // fraction would give 48024.
  clock.Advance(500);
  ASSERT_EQ(deviceControl->GetPosition(&position), ACF_OK);
  EXPECT_EQ(position, 48000) << "whole milliseconds only";

  ASSERT_EQ(control->RegisterStreamForStop(StreamType::AudioStream), ACF_OK);
  ASSERT_EQ(control->StopRegisteredStreams(), ACF_OK);
  ASSERT_EQ(deviceControl->GetPosition(&position), ACF_OK);
  EXPECT_EQ(position, 0) << "after the stop";
  // Audio has no effect on the video playback mode.
  EXPECT_EQ(delegate.Count("SetPlaybackMode"), 0);
}

// ---- Control ----

TEST_F(DeviceControlTest, VideoConfigurationNotifiesTheEditorForPlayModesOnly) {
  ACFPtr<FakeHost::FakeNotificationSink> notification = host.MakeNotification();
  ASSERT_EQ(control->SetNotificationCallback(notification.get()), ACF_OK);
  EXPECT_EQ(delegate.Events(), (std::vector<std::string>{"SetNotification"}));

  struct Case {
    StreamType type;
    StreamMode mode;
    std::vector<int32_t> expectedCodes;
  };
  // The two codes that a video play mode is expected to send, in this order. Audio streams,
  // capture and None are accepted as well but send neither.
  const std::vector<int32_t> kBoth = {0x3001, 0x3004};
  const Case cases[] = {
      {StreamType::AudioStream, StreamMode::PlayStreaming, {}},
      {StreamType::VideoStream, StreamMode::Capture, {}},
      {StreamType::VideoStream, StreamMode::None, {}},
      {StreamType::VideoStream, StreamMode::PlaySingleFrame, kBoth},
      {StreamType::VideoStream, StreamMode::PlayStreaming, kBoth},
  };
  for (const Case& c : cases) {
    notification->Clear();
    EXPECT_EQ(control->ConfigureStream(c.type, c.mode), ACF_OK);
    EXPECT_EQ(notification->Codes(), c.expectedCodes) << static_cast<int>(c.type) << "/" << static_cast<int>(c.mode);
  }

  // A null callback is a valid argument and takes the sink away. The delegate is told, and the
  // next configuration, which would have sent both codes, leaves the sink empty.
  ASSERT_EQ(control->SetNotificationCallback(nullptr), ACF_OK);
  EXPECT_EQ(delegate.Events().back(), "ClearNotification");
  notification->Clear();
  EXPECT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  EXPECT_TRUE(notification->Codes().empty());
}

TEST_F(DeviceControlTest, SharingResetAndSmallAnswers) {
  EXPECT_TRUE(deviceControl->CanHardwareBeShared());
  EXPECT_EQ(deviceControl->AcquireHardware(), ACF_OK);
  EXPECT_EQ(deviceControl->ReleaseHardware(), ACF_OK);

  for (HWSDK::ResetType type : {HWSDK::ResetType::Buffer, HWSDK::ResetType::Hardware,
                                HWSDK::ResetType::ApplyControlPanelSettings}) {
    // A value that differs from Done, so that the check fails if Reset returns ACF_OK without
    // writing the status.
    auto status = static_cast<HWSDK::ResetStatus>(9);
    EXPECT_EQ(control->Reset(type, &status), ACF_OK);
    EXPECT_EQ(status, HWSDK::ResetStatus::Done);
  }
  // All three kinds of reset answer Done, but ResetBuffers appears once: the other two are
  // accepted without telling the delegate.
  EXPECT_EQ(delegate.Events(), (std::vector<std::string>{"Acquired", "Released", "ResetBuffers"}));

  uint32_t startDelay = 9;
  EXPECT_EQ(control->GetStartDelayInFrames(&startDelay), ACF_OK);
  EXPECT_EQ(startDelay, 0u);

  ACFPtr<IACFString> name;
  ASSERT_EQ(control->LockedToName(name.outArg()), ACF_OK);
  EXPECT_EQ(TextOf(name.get()), "Tamsel");

  ACFPtr<HWcommon::IHw_Instance> instance;
  ASSERT_EQ(control->GetHwInstance(instance.outArg()), ACF_OK);
  EXPECT_EQ(instance.get(), host.Instance());

  ACFPtr<HWSDK::IHw_Capabilities> capabilities;
  ASSERT_EQ(control->GetHardwareCapabilities(capabilities.outArg()), ACF_OK);
  EXPECT_EQ(static_cast<void*>(capabilities.get()),
            static_cast<void*>(static_cast<HWSDK::IHw_Capabilities*>(deviceControl.get())));

  auto systemStatus = static_cast<HWSDK::SystemStatus>(0);
  EXPECT_EQ(deviceControl->SystemCheck(&systemStatus, nullptr), ACF_OK);
  EXPECT_EQ(static_cast<int32_t>(systemStatus), 0x7FFFFFFF);
}

TEST_F(DeviceControlTest, CapabilityAnswers) {
  struct Case {
    int32_t type;
    bool answered;
    int value;
  };
  // Types 0, 21 and -1 are not answered, yet the value must be 0 and not the 77 put in before the
  // call: the out value is written for unknown types too. A caller therefore has to look at the
  // return value to tell "no" from "not known".
  const Case booleanCases[] = {{0, false, 0},  {1, true, 0},   {2, true, 1},   {3, true, 0},   {6, true, 1},
                               {7, true, 1},   {8, true, 0},   {9, true, 1},   {11, true, 1},  {19, true, 1},
                               {20, true, 0},  {21, false, 0}, {-1, false, 0}};
  for (Case c : booleanCases) {
    int value = 77;
    EXPECT_EQ(deviceControl->DetermineCapabilities(static_cast<HWSDK::CapabilitiesBooleanType>(c.type), &value),
              c.answered)
        << "Boolean " << c.type;
    EXPECT_EQ(value, c.value) << "Boolean " << c.type;
  }
  for (Case c : {Case{1, true, 2}, Case{0, false, 0}, Case{2, false, 0}}) {
    int value = 77;
    EXPECT_EQ(deviceControl->DetermineCapabilities(static_cast<HWSDK::CapabilitiesSInt32Type>(c.type), &value),
              c.answered);
    EXPECT_EQ(value, c.value) << "SInt32 " << c.type;
  }
  // Unsigned and string queries behave differently from the two kinds above: an unanswered one
  // leaves the out value as it was, so 77 and the null pointer are still there.
  unsigned int unsignedValue = 77;
  EXPECT_FALSE(deviceControl->DetermineCapabilities(static_cast<HWSDK::CapabilitiesUInt32Type>(1), &unsignedValue));
  EXPECT_EQ(unsignedValue, 77u);
  IACFString* text = nullptr;
  EXPECT_FALSE(deviceControl->DetermineCapabilities(static_cast<HWSDK::CapabilitiesStringType>(1), &text));
  EXPECT_EQ(text, nullptr);
}

// ---- Formats, enumerators, versioned resources ----

TEST_F(DeviceControlTest, OffersThe360FormatsInTheirOrder) {
  // The list runs through the rates fastest, then the sizes, then the colour formats: 3 colour
  // formats x 15 sizes x 8 rates = 360. So index 7 is the last rate of the first size, 8 starts
  // the second size, and 120 and 240 start the next colour formats. The last entry is 2 x 120 + 14
  // x 8 + 7 = 359.
  ASSERT_EQ(deviceControl->GetVideoFormatCount(), 360);
  struct Case {
    int index;
    HWSDK::PixelFormat pixelFormat;
    HWSDK::ColorSpace colorSpace;
    int32_t width, height;
    HWSDK::RateCode rateCode;
  };
  using enum HWSDK::PixelFormat;
  const Case cases[] = {
      {0, CbYCrY, HWSDK::ColorSpace::YCbCr_709, 1920, 1080, 60},
      {1, CbYCrY, HWSDK::ColorSpace::YCbCr_709, 1920, 1080, 59},
      {7, CbYCrY, HWSDK::ColorSpace::YCbCr_709, 1920, 1080, 23},
      {8, CbYCrY, HWSDK::ColorSpace::YCbCr_709, 1280, 720, 60},
      {120, CbYCrY, HWSDK::ColorSpace::YCbCr_601, 1920, 1080, 60},
      {240, BGRA, HWSDK::ColorSpace::RGB, 1920, 1080, 60},
      {359, BGRA, HWSDK::ColorSpace::RGB, 4096, 3112, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const auto* format = Testing::TestHost::AsFakeFormat(deviceControl->GetVideoFormatAtIndex(c.index));
    // Every setter called once, in the order the interface lists them.
    EXPECT_EQ(format->SetterValues(),
              (std::vector<int32_t>{static_cast<int32_t>(c.pixelFormat), static_cast<int32_t>(c.colorSpace), 1, 1, 256,
                                    256, 0x7FFFFFFF, c.width, c.height, c.width, c.height, c.rateCode, 0}));
  }
}

TEST_F(DeviceControlTest, FormatEnumeratorWalksTheListOnceAndKeepsTheControlAlive) {
  ACFPtr<HWSDK::IVideo_FormatEnumerator> enumerator;
  ASSERT_EQ(deviceControl->EnumVideoFormat(enumerator.outArg()), ACF_OK);
  uint32_t count = 0;
  ASSERT_EQ(enumerator->GetFormatCount(&count), ACF_OK);
  EXPECT_EQ(count, 360u);
  EXPECT_EQ(enumerator->GetFormatCount(nullptr), ACF_E_POINTER);

  // The editor lets the control go; the enumerator still reads it.
  deviceControl->SetDelegateQ(nullptr);
  // Read while the control is still held by the test. The raw pointer owns nothing; it stays
  // usable for the comparison below because the enumerator keeps the control alive.
  HWSDK::IVideo_BasicFormat* first = deviceControl->GetVideoFormatAtIndex(0);
  control = nullptr;
  deviceControl = nullptr;

  for (uint32_t i = 0; i < 360; ++i) {
    ACFPtr<HWSDK::IVideo_BasicFormat> format;
    ASSERT_EQ(enumerator->NextFormat(format.outArg()), ACF_OK) << i;
    if (i == 0) {
      // The enumerator hands out the very objects that GetVideoFormatAtIndex answers, not copies,
      // so the addresses can be compared.
      EXPECT_EQ(format.get(), first);
    }
  }
  // A marker address that is compared but not dereferenced. It shows that a call past the end
  // leaves the out pointer alone, so a caller must go by the return code and not expect null.
  HWSDK::IVideo_BasicFormat* untouched = reinterpret_cast<HWSDK::IVideo_BasicFormat*>(0x1);
  EXPECT_EQ(enumerator->NextFormat(&untouched), ACF_E_UNEXPECTED);
  EXPECT_EQ(untouched, reinterpret_cast<HWSDK::IVideo_BasicFormat*>(0x1));
  // Unlike GetFormatCount, this method accepts a null out pointer. After the end has been reported
  // and this call made, the next call answers the first format again, so the list can be walked a
  // second time.
  EXPECT_EQ(enumerator->NextFormat(nullptr), ACF_OK);
  ACFPtr<HWSDK::IVideo_BasicFormat> again;
  ASSERT_EQ(enumerator->NextFormat(again.outArg()), ACF_OK);
  EXPECT_EQ(again.get(), first);

  void* face = nullptr;
  EXPECT_EQ(enumerator->QueryInterface(IID_IVideo_FormatEnumerator, &face), ACF_OK);
  static_cast<IACFUnknown*>(face)->Release();
  EXPECT_EQ(enumerator->QueryInterface(IID_IHw_Control, &face), ACF_E_NOINTERFACE);

  // The format and the enumerator are the last things the test holds. Letting the enumerator go
  // must also free the control, or the count of leftover references below would fail.
  again = nullptr;
  enumerator = nullptr;
  ReleaseErrorHelper();
  EXPECT_TRUE(host.AllReleasedButOwn()) << host.Describe();
}

TEST_F(DeviceControlTest, SampleRateEnumeratorOffersOneRateAndThenEnds) {
  ACFPtr<HWSDK::IAudio_SampleRateEnumerator> enumerator;
  ASSERT_EQ(deviceControl->EnumSampleRates(enumerator.outArg()), ACF_OK);
  uint32_t count = 0;
  ASSERT_EQ(enumerator->GetSampleRateCount(&count), ACF_OK);
  EXPECT_EQ(count, 1u);
  auto rate = static_cast<HWSDK::AudioSampleRate>(0);
  EXPECT_EQ(enumerator->NextSampleRate(&rate), ACF_OK);
  EXPECT_EQ(rate, HWSDK::AudioSampleRate::Clock48000);
  // Put back to 0 so that a write at the end of the list would show; the call past the end has to
  // leave the rate as it is.
  rate = static_cast<HWSDK::AudioSampleRate>(0);
  EXPECT_EQ(enumerator->NextSampleRate(&rate), ACF_E_UNEXPECTED);
  EXPECT_EQ(rate, static_cast<HWSDK::AudioSampleRate>(0));
  EXPECT_EQ(enumerator->NextSampleRate(nullptr), ACF_OK);
  EXPECT_EQ(enumerator->NextSampleRate(&rate), ACF_OK);
  EXPECT_EQ(rate, HWSDK::AudioSampleRate::Clock48000);

  // Any rate is accepted but has no effect: the device goes on reporting 48000, the one rate that
  // the enumerator offers.
  EXPECT_EQ(deviceControl->SetSampleRate(static_cast<HWSDK::AudioSampleRate>(3)), ACF_OK);
  ASSERT_EQ(deviceControl->GetCurrentOutputSampleRate(&rate), ACF_OK);
  EXPECT_EQ(rate, HWSDK::AudioSampleRate::Clock48000);
  int32_t channels = 0;
  ASSERT_EQ(deviceControl->GetCurrentNumOutputChannels(&channels), ACF_OK);
  EXPECT_EQ(channels, 2);
}

TEST_F(DeviceControlTest, VersionedResourcesDriverAndFirmware) {
  ACFPtr<HWSDK::IHw_VersionedResourceEnumerator> enumerator;
  ASSERT_EQ(deviceControl->EnumVersionedResources(enumerator.outArg()), ACF_OK);
  uint32_t count = 0;
  ASSERT_EQ(enumerator->GetVersionedResourceCount(&count), ACF_OK);
  EXPECT_EQ(count, 2u);

  struct Expected {
    const char* description;
    HWSDK::VersionedResourceType type;
  };
  for (Expected expected : {Expected{"Driver", HWSDK::VersionedResourceType::Driver},
                            Expected{"Firmware", HWSDK::VersionedResourceType::Firmware}}) {
    SCOPED_TRACE(expected.description);
    ACFPtr<HWSDK::IHw_VersionedResource> resource;
    ASSERT_EQ(enumerator->NextVersionedResource(resource.outArg()), ACF_OK);
    ACFPtr<IACFString> description;
    auto type = static_cast<HWSDK::VersionedResourceType>(0);
    ASSERT_EQ(resource->GetResourceDescription(description.outArg(), &type), ACF_OK);
    EXPECT_EQ(TextOf(description.get()), expected.description);
    EXPECT_EQ(type, expected.type);
    // Both out pointers of GetResourceDescription may be null, whereas GetStatus, called the same
    // way below, answers ACF_E_POINTER.
    EXPECT_EQ(resource->GetResourceDescription(nullptr, nullptr), ACF_OK);

    auto status = static_cast<HWSDK::VersionedResourceStatus>(0);
    // Starts as a marker address, so the null expected afterwards proves that GetStatus clears the
    // message. The test therefore has no string to release.
    IACFString* message = reinterpret_cast<IACFString*>(0x1);
    ASSERT_EQ(resource->GetStatus(&status, &message), ACF_OK);
    EXPECT_EQ(static_cast<int32_t>(status), 2);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(resource->GetStatus(nullptr, nullptr), ACF_E_POINTER);

    ACFPtr<IACFString> version1, version3;
    // The middle version is not asked for: a null there is skipped and the other two are still
    // filled in.
    ASSERT_EQ(resource->GetVersionInfo(version1.outArg(), nullptr, version3.outArg()), ACF_OK);
    EXPECT_EQ(TextOf(version1.get()), "1.1.9");
    EXPECT_EQ(TextOf(version3.get()), "1.1.9");

    void* face = nullptr;
    // A resource refuses even the query for IACFUnknown, which the control itself answers. Callers
    // have to use the pointer that the enumerator gave them.
    EXPECT_EQ(resource->QueryInterface(IID_IACFUnknown, &face), ACF_E_NOINTERFACE);
  }
  HWSDK::IHw_VersionedResource* untouched = nullptr;
  EXPECT_EQ(enumerator->NextVersionedResource(&untouched), ACF_E_UNEXPECTED);
  EXPECT_EQ(untouched, nullptr);
  EXPECT_EQ(enumerator->NextVersionedResource(nullptr), ACF_OK);
  ACFPtr<HWSDK::IHw_VersionedResource> first;
  EXPECT_EQ(enumerator->NextVersionedResource(first.outArg()), ACF_OK);
}

TEST_F(DeviceControlTest, OutputFormatMapping) {
  using HWSDK::ColorSpace;
  using HWSDK::PixelFormat;
  struct Case {
    PixelFormat pixelFormat;
    ColorSpace colorSpace;
    std::optional<SupportedVideoFormat> expected;
  };
  // Three pairs are supported, and both halves have to match: BGRA goes with RGB but not with
  // YCbCr_709, and CbYCrY with either YCbCr space but not with RGB.
  const Case cases[] = {
      {PixelFormat::CbYCrY, ColorSpace::YCbCr_709, SupportedVideoFormat::CbYCrY_709},
      {PixelFormat::CbYCrY, ColorSpace::YCbCr_601, SupportedVideoFormat::CbYCrY_601},
      {PixelFormat::BGRA, ColorSpace::RGB, SupportedVideoFormat::BGRA},
      {PixelFormat::BGRA, ColorSpace::YCbCr_709, std::nullopt},
      {PixelFormat::CbYCrY, ColorSpace::RGB, std::nullopt},
      {PixelFormat::ARGB, ColorSpace::RGB, std::nullopt},
      {PixelFormat::RGB, ColorSpace::RGB, std::nullopt},
      {PixelFormat::Mono, ColorSpace::MONO, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pixelFormat) * 100 + static_cast<int>(c.colorSpace));
    ACFPtr<HWSDK::IVideo_BasicFormat> format = host.MakeFormat(c.pixelFormat, c.colorSpace, 1920, 1080, 25);
    EXPECT_EQ(Make_SupportedVideoFormatQ_From_HostVideoFormat(format.get()), c.expected);

    log.Clear();
    delegate.ClearEvents();
    ASSERT_EQ(deviceControl->SetOutputFormat(format.get()), ACF_OK);
    // The log line must be present exactly when the mapping gives no format. The call succeeds and
    // the delegate gets VideoFormatSet in both cases, so the log is what tells an unsupported
    // format apart here.
    EXPECT_EQ(log.Contains("Tamsel::Avid::DeviceControl::SetOutputFormat: *** Unsupported video format ***"),
              !c.expected.has_value());
    EXPECT_EQ(delegate.Events(), (std::vector<std::string>{"VideoFormatSet"}));

    // A picture reaches the delegate only while the format is supported.
    ACFPtr<FakeVideoBuffer> buffer = host.MakeBuffer(FakePixelFormat::Bgra, 16, 16);
    ASSERT_EQ(deviceControl->SendVideoToPlayback(buffer.get()), ACF_OK);
    EXPECT_EQ(delegate.Count("VideoFrame"), c.expected ? 1 : 0);
    // The returned frames are dropped at once, which completes the buffer. Without this the
    // delegate would still hold the picture in the supported rows, and the next check would fail.
    delegate.TakeFrames();
    EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
  }
}

// The editor may name any rate code; one that the device does not offer is an unsupported format,
// like an unsupported pixel format: logged, no picture goes on, and the call still succeeds.
TEST_F(DeviceControlTest, RateCodesNotOfferedAreUnsupported) {
  for (HWSDK::RateCode rateCode : {100000, 0, -1, 22, 61, 120}) {
    SCOPED_TRACE(rateCode);
    // A supported format is set first, so that the unsupported rate code has something to replace.
    // If the device kept the old format, the picture below would reach the delegate and the count
    // would be 1.
    SetUyvy709();
    log.Clear();
    delegate.ClearEvents();
    SetOutputFormat(HWSDK::PixelFormat::CbYCrY, HWSDK::ColorSpace::YCbCr_709, rateCode);
    EXPECT_TRUE(log.Contains("Tamsel::Avid::DeviceControl::SetOutputFormat: *** Unsupported video format ***"));
    EXPECT_EQ(delegate.Events(), (std::vector<std::string>{"VideoFormatSet"}));

    ACFPtr<FakeVideoBuffer> buffer = host.MakeBuffer(FakePixelFormat::Uyvy709, 1920, 1080);
    ASSERT_EQ(deviceControl->SendVideoToPlayback(buffer.get()), ACF_OK);
    EXPECT_EQ(delegate.Count("VideoFrame"), 0);
    EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
  }
}

TEST(HostRateCodeTest, FrameRateOfEachRateCode) {
  struct Case {
    HWSDK::RateCode rateCode;
    int64_t numerator, denominator;
    int32_t samples;
  };
  // A frame lasts numerator / denominator seconds, and the sample count is that duration at 48000
  // Hz, rounded to a whole number. Code 23 gives 1001 / 24000 x 48000 = 2002 exactly, 29 gives
  // 1601.6 and so 1602, and 59 gives 800.8 and so 801.
  for (Case c : {Case{23, 1001, 24000, 2002}, Case{24, 1, 24, 2000}, Case{25, 1, 25, 1920}, Case{29, 1001, 30000, 1602},
                 Case{30, 1, 30, 1600}, Case{50, 1, 50, 960}, Case{59, 1001, 60000, 801}, Case{60, 1, 60, 800}}) {
    std::optional<FpsInfo> fpsInfoQ = Make_FpsInfoQ_From_HostRateCode(c.rateCode);
    ASSERT_TRUE(fpsInfoQ) << c.rateCode;
    EXPECT_EQ(fpsInfoQ->frameDurationNumerator, c.numerator) << c.rateCode;
    EXPECT_EQ(fpsInfoQ->frameDurationDenominator, c.denominator) << c.rateCode;
    EXPECT_EQ(fpsInfoQ->audioSampleCount, c.samples) << c.rateCode;
  }
  for (HWSDK::RateCode rateCode : {100000, 0, -1, 22, 61}) {
    EXPECT_FALSE(Make_FpsInfoQ_From_HostRateCode(rateCode)) << rateCode;
  }
}

// ---- The video path ----

TEST_F(DeviceControlTest, RefusedBuffersAreCompletedOnceAndGoNoFurther) {
  struct Case {
    const char* name;
    bool setFormat;
    bool withDelegate;
    // What the buffer answers when asked for its size.
    ACFRESULT sizeQuery;
    int32_t width, height;
    // A picture that cannot go on for want of a format or a delegate is still answered with
    // ACF_OK. An unusable size, or a failed query for it, gives ACF_E_UNEXPECTED. The buffer is
    // completed in all five rows.
    ACFRESULT expected;
  };
  const Case cases[] = {
      {"no format yet", false, true, ACF_OK, 64, 32, ACF_OK},
      {"no delegate", true, false, ACF_OK, 64, 32, ACF_OK},
      {"zero width", true, true, ACF_OK, 0, 32, ACF_E_UNEXPECTED},
      {"negative height", true, true, ACF_OK, 64, -1, ACF_E_UNEXPECTED},
      {"size query fails", true, true, ACF_E_FAIL, 64, 32, ACF_E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own host, delegate and control, so that no format or delegate is carried
    // over and the references can be counted at the end of the row.
    TestHost caseHost;
    RecordingDeviceControlDelegate caseDelegate;
    ACFPtr<HWSDK::IHw_Control> caseControl;
    ACFPtr<DeviceControl> caseDeviceControl;
    ASSERT_EQ(DeviceControl::AcquireDeviceControl(caseHost.Instance(), caseHost.ErrLog(), caseHost.Unknown(),
                                                  caseControl.outArg(), caseDeviceControl.outArg()),
              ACF_OK);
    if (c.withDelegate) caseDeviceControl->SetDelegateQ(&caseDelegate);
    if (c.setFormat) {
      auto format = caseHost.MakeFormat(HWSDK::PixelFormat::BGRA, HWSDK::ColorSpace::RGB, 1920, 1080, 25);
      ASSERT_EQ(caseDeviceControl->SetOutputFormat(format.get()), ACF_OK);
    }
    // Removes the events of setting the format, so that the list being empty afterwards speaks for
    // the picture alone.
    caseDelegate.ClearEvents();
    ACFPtr<FakeVideoBuffer> buffer = caseHost.MakeBuffer(FakePixelFormat::Bgra, 64, 32);
    buffer->OverrideFrameSize(c.sizeQuery, c.width, c.height);
    EXPECT_EQ(caseDeviceControl->SendVideoToPlayback(buffer.get()), c.expected);
    EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
    EXPECT_TRUE(caseDelegate.Events().empty());
    caseDeviceControl->SetDelegateQ(nullptr);
    caseControl = nullptr;
    caseDeviceControl = nullptr;
    // Checked a second time after the control has gone: the buffer was completed when it was
    // refused, and the destruction must not complete it again. The test's own reference keeps the
    // buffer alive for this and is dropped before the host counts.
    EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
    buffer = nullptr;
    EXPECT_TRUE(caseHost.AllReleasedButOwn()) << caseHost.Describe();
  }
}

TEST_F(DeviceControlTest, PreloadedPicturesArriveAsOneBatchInOrder) {
  SetUyvy709();
  ASSERT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  std::vector<ACFPtr<FakeVideoBuffer>> buffers;
  for (int i = 0; i < 3; ++i) {
    buffers.push_back(host.MakeBuffer(FakePixelFormat::Uyvy709, 64, 32));
    ASSERT_EQ(deviceControl->SendVideoToPlayback(buffers.back().get()), ACF_OK);
  }
  EXPECT_EQ(delegate.Count("PreloadedVideoFrames"), 0);
  // A queued picture still belongs to the device. Completing it now would tell the editor that it
  // may have the buffer back before the picture has been used.
  for (auto& buffer : buffers) EXPECT_TRUE(buffer->CompletionCalls().empty());

  ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  // One entry per delivery, with the number of frames in it: the three pictures came in a single
  // call and not as three.
  EXPECT_EQ(delegate.FrameDeliveries(), (std::vector<size_t>{3}));
  std::vector<VideoFrame> frames = delegate.TakeFrames();
  ASSERT_EQ(frames.size(), 3u);
  // In arrival order: letting go of the n-th frame completes the n-th buffer.
  for (int i = 0; i < 3; ++i) {
    // Assigning an empty frame lets the old one go, and that completes its buffer. After i = 1,
    // for example, buffers 0 and 1 must be complete and buffer 2 untouched, which would not hold
    // if the batch had been reordered.
    frames[i] = VideoFrame();
    for (int j = 0; j < 3; ++j) {
      if (j <= i) {
        EXPECT_TRUE(buffers[j]->IsCompletedExactlyOnce()) << i << "," << j;
      } else {
        EXPECT_TRUE(buffers[j]->CompletionCalls().empty()) << i << "," << j;
      }
    }
  }

  // The queue has ended: the next picture goes on by itself.
  buffers.push_back(host.MakeBuffer(FakePixelFormat::Uyvy709, 64, 32));
  ASSERT_EQ(deviceControl->SendVideoToPlayback(buffers.back().get()), ACF_OK);
  EXPECT_EQ(delegate.FrameDeliveries(), (std::vector<size_t>{3, 1}));

  frames.clear();
  delegate.TakeFrames();
  for (auto& buffer : buffers) EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
}

// A picture that the editor sends on another thread while the preloaded batch is being handed over
// reaches the delegate after the batch, never before it.
TEST_F(DeviceControlTest, APictureSentDuringTheHandOverFollowsTheBatch) {
  std::vector<ACFPtr<FakeVideoBuffer>> buffers = PreloadTwoOfThreePictures();
  // Runs inside the hand-over, while RegisterStreamForSyncStart has not yet returned. The third
  // picture is sent and accepted in that window, so its place after the batch does not come from
  // waiting until the registration is over.
  delegate.onPreloadedVideoFrames = [&] {
    SendOnAnotherThread(buffers[2].get());
  };

  ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  EXPECT_EQ(delegate.FrameDeliveries(), (std::vector<size_t>{2, 1}));
  // In sending order: letting go of the frames one by one completes the buffers one by one.
  std::vector<VideoFrame> frames = delegate.TakeFrames();
  ASSERT_EQ(frames.size(), 3u);
  // Walks the deliveries in the order received: dropping frame 0 must complete buffer 0 and leave
  // buffer 1 open, and so on. If the third picture had overtaken the batch, the first step would
  // complete buffer 2 instead.
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i] = VideoFrame();
    EXPECT_TRUE(buffers[i]->IsCompletedExactlyOnce()) << i;
    if (i + 1 < buffers.size()) {
      EXPECT_TRUE(buffers[i + 1]->CompletionCalls().empty()) << i;
    }
  }
}

// Registering video for start ends the preload at once, but the delegate hears of the
// registration before it gets the batch; a picture sent on another thread meanwhile follows the
// batch.
TEST_F(DeviceControlTest, TheRegistrationForStartIsHeardBeforeTheBatchItEnds) {
  std::vector<ACFPtr<FakeVideoBuffer>> buffers = PreloadTwoOfThreePictures();
  delegate.ClearEvents();
  // Called before the batch is handed over, which is earlier than in the test above: the third
  // picture comes in while the two queued ones have not reached the delegate.
  delegate.onRegisterStreamForSyncStart = [&] {
    SendOnAnotherThread(buffers[2].get());
  };

  ASSERT_EQ(control->RegisterStreamForSyncStart(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  EXPECT_EQ(delegate.Events(),
            (std::vector<std::string>{"RegisterForSyncStart", "PreloadedVideoFrames", "VideoFrame"}));
  // The late picture forms a delivery of its own after the batch. {1, 2} would mean that it had
  // overtaken the queued pictures, and {3} that it had still joined the queue.
  EXPECT_EQ(delegate.FrameDeliveries(), (std::vector<size_t>{2, 1}));
  delegate.TakeFrames();
  for (auto& buffer : buffers) EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
}

TEST_F(DeviceControlTest, EveryWayOutOfPreloadingHandsTheQueueOver) {
  SetUyvy709();
  struct Case {
    const char* name;
    // Kept as a function so that the call runs inside the loop, once a picture is waiting. Storing
    // the result in the table would run it while the table is being built, with nothing queued.
    std::function<void()> end;
  };
  const Case cases[] = {
      {"register video for start",
       [&] { control->RegisterStreamForSyncStart(StreamType::VideoStream, StreamMode::PlayStreaming); }},
      {"register video for stop", [&] { control->RegisterStreamForStop(StreamType::VideoStream); }},
      {"configure single frames", [&] { control->ConfigureStream(StreamType::VideoStream, StreamMode::PlaySingleFrame); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate.ClearEvents();
    // Opens a new queue in each round, since the round before ended its own. That one was handed
    // over and is empty, so nothing is dropped here.
    ASSERT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
    auto buffer = host.MakeBuffer(FakePixelFormat::Uyvy709, 64, 32);
    ASSERT_EQ(deviceControl->SendVideoToPlayback(buffer.get()), ACF_OK);
    // Registering audio does not end the queue.
    ASSERT_EQ(control->RegisterStreamForStop(StreamType::AudioStream), ACF_OK);
    EXPECT_EQ(delegate.Count("PreloadedVideoFrames"), 0);
    c.end();
    EXPECT_EQ(delegate.Count("PreloadedVideoFrames"), 1);
    // Ending again with an empty queue tells no one.
    control->RegisterStreamForStop(StreamType::VideoStream);
    EXPECT_EQ(delegate.Count("PreloadedVideoFrames"), 1);
    delegate.TakeFrames();
    EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
  }
}

TEST_F(DeviceControlTest, ConfiguringPlayStreamingAgainDropsTheOldQueue) {
  SetUyvy709();
  ASSERT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  auto first = host.MakeBuffer(FakePixelFormat::Uyvy709, 64, 32);
  auto second = host.MakeBuffer(FakePixelFormat::Uyvy709, 64, 32);
  ASSERT_EQ(deviceControl->SendVideoToPlayback(first.get()), ACF_OK);
  ASSERT_EQ(deviceControl->SendVideoToPlayback(second.get()), ACF_OK);

  // Starting a new preload does not hand the old queue over: both pictures are dropped and the
  // delegate sees neither. Their buffers are completed all the same, as the editor would otherwise
  // wait for them.
  ASSERT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  EXPECT_TRUE(log.Contains(
      "Tamsel::Avid::DeviceControl::BeginQueueingVideoFramesIfNeeded: *** Removing 2 previously queued video frame(s) ***"));
  EXPECT_TRUE(first->IsCompletedExactlyOnce());
  EXPECT_TRUE(second->IsCompletedExactlyOnce());
  EXPECT_EQ(delegate.Count("PreloadedVideoFrames"), 0);
  EXPECT_EQ(delegate.Count("VideoFrame"), 0);
}

TEST_F(DeviceControlTest, QueuedPicturesAreCompletedWhenTheControlGoes) {
  SetUyvy709();
  ASSERT_EQ(control->ConfigureStream(StreamType::VideoStream, StreamMode::PlayStreaming), ACF_OK);
  auto buffer = host.MakeBuffer(FakePixelFormat::Uyvy709, 64, 32);
  ASSERT_EQ(deviceControl->SendVideoToPlayback(buffer.get()), ACF_OK);
  // The picture is still queued when the delegate and both references go, so it can no longer be
  // delivered. The destruction of the control has to complete it; the test's own reference keeps
  // the buffer alive for the check.
  deviceControl->SetDelegateQ(nullptr);
  control = nullptr;
  deviceControl = nullptr;
  EXPECT_TRUE(buffer->IsCompletedExactlyOnce());
}

TEST_F(DeviceControlTest, CaptureSideIsRefused) {
  auto buffer = host.MakeBuffer(FakePixelFormat::Bgra, 16, 16);
  uint32_t overruns = 9;
  IACFString* inputName = reinterpret_cast<IACFString*>(0x1);
  struct Case {
    const char* line;
    ACFRESULT result;
  };
  // The calls run while the table is being built, so the loop below checks what they have already
  // logged and returned.
  const Case cases[] = {
      {"Tamsel::DeviceControl::SendVideoToCapture: *** Unexpected ***", deviceControl->SendVideoToCapture(buffer.get())},
      {"Tamsel::DeviceControl::GetVideoOverrunCount: *** Unexpected ***", deviceControl->GetVideoOverrunCount(&overruns)},
      {"Tamsel::DeviceControl::GetCurrentVideoInputName: *** Unexpected ***",
       deviceControl->GetCurrentVideoInputName(&inputName)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, ACF_E_UNEXPECTED) << c.line;
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
  }
  // The out values are cleared although the calls fail: the count goes from 9 to 0 and the marker
  // address becomes null.
  EXPECT_EQ(overruns, 0u);
  EXPECT_EQ(inputName, nullptr);
  EXPECT_EQ(host.ErrorTexts(), std::vector<std::string>(3, "Error Code: ACF_E_UNEXPECTED"));
  EXPECT_TRUE(buffer->CompletionCalls().empty()) << "not the device's to complete";
}

TEST_F(DeviceControlTest, UnderrunCountIsTheDelegatesLow32Bits) {
  uint32_t count = 9;
  // 2^32 + 5 does not fit into 32 bits. The upper half is cut off, so 5 is answered, and the call
  // does not fail or stop at the largest value.
  delegate.underrunCount = (int64_t{1} << 32) + 5;
  ASSERT_EQ(deviceControl->GetVideoUnderrunCount(&count), ACF_OK);
  EXPECT_EQ(count, 5u);
  deviceControl->SetDelegateQ(nullptr);
  ASSERT_EQ(deviceControl->GetVideoUnderrunCount(&count), ACF_OK);
  EXPECT_EQ(count, 0u);
}

// ---- The audio path ----

TEST_F(DeviceControlTest, PlayAndRecordCallbacksAreReportedOnChangeOnly) {
  // A stop before any start succeeds and is not reported, because nothing changes.
  ASSERT_EQ(deviceControl->StopPlayRecCallbacks(), ACF_OK);
  EXPECT_TRUE(delegate.Events().empty());

  // Starting without audio callbacks is logged as an error, but it still succeeds and counts as
  // running. That is why the second start adds no event, and why the first stop after it does.
  ASSERT_EQ(deviceControl->StartPlayRecCallbacks(), ACF_OK);
  EXPECT_TRUE(log.Contains("Tamsel::Avid::DeviceControl::StartPlayRecCallbacks: *** Error: Missing audio callbacks ***"));
  ASSERT_EQ(deviceControl->StartPlayRecCallbacks(), ACF_OK);
  ASSERT_EQ(deviceControl->StopPlayRecCallbacks(), ACF_OK);
  ASSERT_EQ(deviceControl->StopPlayRecCallbacks(), ACF_OK);
  EXPECT_EQ(delegate.Events(), (std::vector<std::string>{"AudioCallbacksRunning", "AudioCallbacksStopped"}));

  ACFPtr<FakeHost::FakeAudioCallbacks> callbacks = host.MakeAudioCallbacks();
  log.Clear();
  ASSERT_EQ(deviceControl->InitializeCallbacks(callbacks.get()), ACF_OK);
  ASSERT_EQ(deviceControl->StartPlayRecCallbacks(), ACF_OK);
  EXPECT_FALSE(log.Contains("Missing audio callbacks"));
  // The callbacks are taken away while they are running. The delegate hears ClearAudioCallbacks
  // and no AudioCallbacksStopped, so clearing them does not count as a stop.
  ASSERT_EQ(deviceControl->InitializeCallbacks(nullptr), ACF_OK);
  EXPECT_EQ(delegate.Events(), (std::vector<std::string>{"AudioCallbacksRunning", "AudioCallbacksStopped",
                                                         "SetAudioCallbacks", "AudioCallbacksRunning",
                                                         "ClearAudioCallbacks"}));
}

TEST_F(DeviceControlTest, MetersBuffersAndTheInputSide) {
  int32_t input[2] = {7, 7};
  int32_t output[2] = {7, 7};
  // The delegate supplies the output levels. The input levels are answered as 0 whatever was in
  // the array, and without a delegate the output levels are 0 as well.
  delegate.meters[0] = 11;
  delegate.meters[1] = 12;
  ASSERT_EQ(deviceControl->GetMeterValues(input, output), ACF_OK);
  EXPECT_EQ((std::vector<int32_t>{input[0], input[1], output[0], output[1]}), (std::vector<int32_t>{0, 0, 11, 12}));
  EXPECT_EQ(deviceControl->GetMeterValues(nullptr, nullptr), ACF_OK);
  deviceControl->SetDelegateQ(nullptr);
  ASSERT_EQ(deviceControl->GetMeterValues(input, output), ACF_OK);
  EXPECT_EQ((std::vector<int32_t>{input[0], input[1], output[0], output[1]}), (std::vector<int32_t>{0, 0, 0, 0}));

  // The four results in turn: the requested 1234 comes back unchanged, 8 output channels become
  // the 2 that the device has, and the requests for 99 and 98 are answered with 0. The second call
  // shows that all four out pointers may be null.
  int32_t outs[4] = {9, 9, 9, 9};
  ASSERT_EQ(deviceControl->ConfigureAudioPlayRecordBuffers(1234, &outs[0], 8, &outs[1], 99, &outs[2], 98, &outs[3],
                                                           48000.0, 5),
            ACF_OK);
  EXPECT_EQ((std::vector<int32_t>(outs, outs + 4)), (std::vector<int32_t>{1234, 2, 0, 0}));
  EXPECT_EQ(deviceControl->ConfigureAudioPlayRecordBuffers(1, nullptr, 2, nullptr, 3, nullptr, 4, nullptr, 0, 0),
            ACF_OK);

  // Filled with 9 so that each expected 0 must have been written by a call. The variables are used
  // again further down and are set back to 9 before that.
  int32_t i1 = 9, i2 = 9, i3 = 9, i4 = 9, i5 = 9;
  int64_t l1 = 9, l2 = 9;
  float gain = 9;
  double rate = 9;
  IACFString* name = reinterpret_cast<IACFString*>(0x1);
  EXPECT_EQ(deviceControl->GetCurrentAudioInputName(&name), ACF_OK);
  EXPECT_EQ(deviceControl->GetInputSignalPresence(0, &i1), ACF_OK);
  EXPECT_EQ(deviceControl->GetCurrentNumInputChannels(&i2), ACF_OK);
  EXPECT_EQ(deviceControl->GetMeasuredInputSampleRate(&rate), ACF_OK);
  EXPECT_EQ((std::vector<int64_t>{i1, i2}), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(rate, 0.0);
  i1 = i2 = 9;
  EXPECT_EQ(deviceControl->GetEventCounters(&i1, &l1, &i2, &l2, &i3), ACF_OK);
  EXPECT_EQ((std::vector<int64_t>{i1, l1, i2, l2, i3}), (std::vector<int64_t>(5, 0)));
  i1 = i2 = i3 = 9;
  EXPECT_EQ(deviceControl->GetPassthroughCapabilities(&i1, &i2, &i3, &i4, &i5, &gain), ACF_OK);
  EXPECT_EQ((std::vector<int64_t>{i1, i2, i3, i4, i5}), (std::vector<int64_t>(5, 0)));
  EXPECT_EQ(gain, 0.0f);
  i1 = i2 = 9;
  float gains[4] = {};
  l1 = 9;
  EXPECT_EQ(deviceControl->GetPassthroughMixer(gains, 2, 2, &i1, &i2, &l1), ACF_OK);
  EXPECT_EQ((std::vector<int64_t>{i1, i2, l1}), (std::vector<int64_t>(3, 0)));
  EXPECT_EQ(deviceControl->SetPassthroughLatency(1, 2), ACF_OK);
  EXPECT_EQ(deviceControl->SetPassthroughMixerGains(gains, 2, 2), ACF_OK);

  // The mute calls answer ACF_E_NOTIMPL, in contrast to the passthrough setters above, which
  // accept their values with ACF_OK.
  bool mute = false;
  EXPECT_EQ(deviceControl->SetMasterMute(true), ACF_E_NOTIMPL);
  EXPECT_EQ(deviceControl->GetMasterMute(&mute), ACF_E_NOTIMPL);
  EXPECT_EQ(deviceControl->SetOutputMute(0, true), ACF_E_NOTIMPL);
  EXPECT_EQ(deviceControl->GetOutputMute(0, &mute), ACF_E_NOTIMPL);
}

// Without in-process panels (this program publishes no editor version) the bundled panel
// application is started: here a bundle without one, which the log then names. Without the plug-in's
// own control server no panel is opened or pointed to, and the user is told why.
TEST_F(DeviceControlTest, OpenYourControlPanelOpensAPanelOnlyWhileTheControlServerListens) {
  // The test depends on this: with in-process panels the call would not go to the bundled
  // application, and the log line looked for below would be missing.
  ASSERT_FALSE(DoesHostSupportInProcessPanels());
  gchar* folder = g_dir_make_tmp("tamsel-bundle-XXXXXX", nullptr);
  ASSERT_NE(folder, nullptr);
  // Names a bundle inside the new folder without creating it. The search for the panel application
  // therefore finds nothing and logs its line, which serves as proof that opening was tried.
  const std::string bundle = std::string(folder) + "/OpenIO_Tamsel.acf";
  SetBundlePathForTesting(bundle.c_str());
  struct Case {
    const char* name;
    bool isControlServerListening;
    bool opensPanelApp;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"listening", true, true, {}},
      {"not listening", false, false, {"ShowControlServerUnavailableAlert"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate.ClearEvents();
    delegate.isControlServerListening = c.isControlServerListening;
    log.Clear();
    ASSERT_EQ(control->OpenYourControlPanel(1, 2), ACF_OK);
    // With the server listening, the log line appears and no alert is shown; without it the alert
    // is shown and the application is not even looked for. The call answers ACF_OK in both cases,
    // so the editor does not see the difference.
    EXPECT_EQ(log.Contains("Tamsel::OpenBundledPanelApp: no panel application at"), c.opensPanelApp);
    EXPECT_EQ(delegate.Events(), c.events);
  }
  // The path is set outside the fixture and would otherwise stay in force for the tests that
  // follow. The folder can be removed with g_rmdir, which needs it empty, because nothing was
  // created in it.
  SetBundlePathForTesting(nullptr);
  g_rmdir(folder);
  g_free(folder);
}

}  // namespace
}  // namespace Tamsel::Avid
