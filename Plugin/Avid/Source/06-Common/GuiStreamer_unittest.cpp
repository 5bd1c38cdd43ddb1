// Screen capture's logic on a fake window system whose completions the test hands out in the order
// it chooses: content requests, the project window and its filter, the stream's life, pictures,
// errors, and the instance's end.
#include "06-Common/GuiStreamer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "06-Common/GuiStreamerFakeNative.h"
#include "06-Common/GuiStreamerImp.h"
#include "Support/LogCapture.h"

namespace Tamsel::GuiStreamer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Testing::FakeNativeCaptureSystem;
using Testing::FakeNativeStream;
using Testing::FakeNativeWindow;
using Testing::FakeSample;

// Two different ids, so that tests can tell a window found again from one that replaced it.
constexpr uint32_t kProjectWindowId = 0x400001;
constexpr uint32_t kOtherProjectWindowId = 0x500001;
// Its number is what the delegate's record shows: a window on this screen is reported as "display
// 63".
const NativeScreenSp kMainDisplay = Testing::MakeFakeScreen(63);

// Every report as one line of text, in order; pictures are kept aside.
class RecordingDelegate final : public InstanceDelegate {
 public:
  // The kind is recorded as its plain number, so the expected texts below depend on the order of
  // the ErrorKind values.
  void GuiStreamer_HandleError(ErrorKind errorKind, const std::string& message) override {
    Record("error " + std::to_string(static_cast<int>(errorKind)) + " \"" + message + "\"");
    // Runs after Record has released the mutex, so a handler may call back into the instance and
    // cause further reports without blocking here.
    if (onError) onError(errorKind);
  }
  void GuiStreamer_HandleCaptureStarted() override { Record("started"); }
  void GuiStreamer_HandleCaptureStopped() override { Record("stopped"); }
  void GuiStreamer_HandleContentFilterUpdated() override { Record("filter updated"); }
  void GuiStreamer_HandleVideoFrame(BufferedVideoFrame videoFrame) override {
    // Called before the mutex is taken: a test can hold a report up in this hook while other
    // threads still record and read events.
    if (onFrame) onFrame();
    std::lock_guard lock(_mutex);
    _frames.push_back(std::move(videoFrame));
  }
  void GuiStreamer_HandleHostWindowDisplayUidPotentiallyChanged(const std::string& displayUid) override {
    Record("display " + displayUid);
  }

  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(_mutex);
    // Reading also empties the record, so each expectation covers just what was reported since the
    // last one. A leftover event shows up in the next check.
    return std::exchange(_events, {});
  }
  std::vector<BufferedVideoFrame> TakeFrames() {
    std::lock_guard lock(_mutex);
    return std::exchange(_frames, {});
  }

  // Both hooks run on whichever thread makes the report. Set them before such a thread starts,
  // since they are read without the mutex.
  std::function<void(ErrorKind)> onError;
  std::function<void()> onFrame;

 private:
  void Record(std::string event) {
    std::lock_guard lock(_mutex);
    _events.push_back(std::move(event));
  }

  std::mutex _mutex;
  std::vector<std::string> _events;
  std::vector<BufferedVideoFrame> _frames;
};

// Whether `frame` holds the `pixelCount` pixels at `sample` with their colours as they are and
// every one opaque.
bool IsOpaqueCopyOf(const char* frame, const uint8_t* sample, size_t pixelCount) {
  // Each pixel has four bytes. The first three must equal the sample's, and the fourth must be
  // 0xFF whatever the sample holds there.
  for (size_t offset = 0; offset < pixelCount * 4; offset += 4) {
    if (std::memcmp(frame + offset, sample + offset, 3) != 0) return false;
    if (static_cast<uint8_t>(frame[offset + 3]) != 0xFF) return false;
  }
  return true;
}

// Drives an instance through a fake window system. Requests and stream operations stay pending
// until the test completes them, so each test decides the order in which answers arrive.
class GuiStreamerTest : public ::testing::Test {
 protected:
  GuiStreamerTest() : _system(std::make_shared<FakeNativeCaptureSystem>()) {
    _instance = CreateInstanceUpWithNativeSystem(&_delegate, _system);
  }
  // The fake keeps every stream it made, a stream keeps the instance's helper, and the helper keeps
  // the system; a completion that still waits keeps the instance's context, which keeps its stream.
  // Both go with the test.
  ~GuiStreamerTest() override {
    // The instance goes first, while the delegate and the fake system it uses still exist. Only
    // then are the pending completions dropped, and last the streams, which breaks the ownership
    // circle described above.
    _instance.reset();
    for (const auto& stream : _system->streams) stream->DropPendingOperations();
    _system->streams.clear();
  }

  // Content with our own project window (and the window object the editor has for it).
  NativeShareableContentSp MakeContent(uint32_t projectWindowId = kProjectWindowId, NativeRect frame = {0, 0, 1000, 500}) {
    auto content = std::make_shared<NativeShareableContent>();
    content->applications = {{::getpid()}};
    NativeWindowInfo window;
    window.windowId = projectWindowId;
    // The window carries the test's own process id, which makes it a window of our own and not one
    // of another program.
    window.owningProcessIdQ = ::getpid();
    window.titleQ = "Avid Media Composer - Project";
    window.isActive = true;
    window.frame = frame;
    content->windows = {window};
    content->displays = {kMainDisplay};
    // An existing window object is kept, so what a test did to it with SetVisible or SetGone
    // survives a second content with the same id. A different frame passed then changes the
    // content only.
    if (!_system->ownWindows.count(projectWindowId)) {
      _system->ownWindows[projectWindowId] = std::make_shared<FakeNativeWindow>(projectWindowId, frame, kMainDisplay);
    }
    return content;
  }
  // Our process is listed but has no window, and there is no display either.
  NativeShareableContentSp MakeContentWithoutProjectWindow() {
    auto content = std::make_shared<NativeShareableContent>();
    content->applications = {{::getpid()}};
    return content;
  }

  // Content arrived, capture started and running.
  std::shared_ptr<FakeNativeStream> StartRunningStream() {
    // The order matters: the start asks for content, its arrival creates the stream, and
    // completing "start" sets it running. The reports made on the way are thrown away, so tests
    // begin with an empty record.
    _instance->StartStreamingIfNeeded();
    _system->CompleteContentRequest(MakeContent());
    auto stream = _system->streams.back();
    stream->Complete("start");
    _delegate.TakeEvents();
    return stream;
  }

  // The delegate is declared before the instance, which holds a pointer to it, and therefore
  // outlives it.
  RecordingDelegate _delegate;
  std::shared_ptr<FakeNativeCaptureSystem> _system;
  std::unique_ptr<Instance> _instance;
};

// The same failure has two kinds: 0 as long as no content has ever arrived, and 1 afterwards. The
// second field of NativeError marks a missing display, which is kind 12 in both phases.
TEST_F(GuiStreamerTest, ContentRequestFailuresAreTheFirstOrALaterOneOrAMissingDisplay) {
  Tamsel::Testing::LogCapture log;
  _instance->RequestShareableContent();
  _system->CompleteContentRequest(nullptr, NativeError{"refused"});
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("error 0 \"refused\""));
  EXPECT_TRUE(log.Contains(
      "Tamsel::GuiStreamer::InstanceImp::Handle_RequestNativeShareableContent_Callback: Callback error: \"refused\""));
  // No display at all is no refusal, before content and after.
  _instance->RequestShareableContent();
  _system->CompleteContentRequest(nullptr, NativeError{"Could not open the X display", true});
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("error 12 \"Could not open the X display\""));

  // This success is the turning point: the plain failures after it are expected as kind 1.
  _instance->RequestShareableContent();
  _system->CompleteContentRequest(MakeContent());
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("display 63"));

  _instance->RequestShareableContent();
  _system->CompleteContentRequest(nullptr, NativeError{"broken"});
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("error 1 \"broken\""));
  _instance->RequestShareableContent();
  _system->CompleteContentRequest(nullptr, NativeError{"gone", true});
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("error 12 \"gone\""));
  // Content without an error object is a failure too, with an empty message.
  _instance->RequestShareableContent();
  _system->CompleteContentRequest(nullptr);
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("error 1 \"\""));

  // The failures kept what was found: capture starts on it at once.
  _instance->StartStreamingIfNeeded();
  // No new request goes out, because the start uses the content from before the failures.
  EXPECT_TRUE(_system->contentRequests.empty());
  ASSERT_EQ(_system->streams.size(), 1u);
  EXPECT_EQ(_system->streams[0]->filter.windowId, kProjectWindowId);
}

// The display is reported first, as "-" for none, and then error 4 with an empty message. Without
// a window there is nothing to watch.
TEST_F(GuiStreamerTest, NoProjectWindowReportsTheDisplayNoneAndWindowNotFound) {
  _instance->RequestShareableContent();
  _system->CompleteContentRequest(MakeContentWithoutProjectWindow());
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("display -", "error 4 \"\""));
  EXPECT_TRUE(_system->watched.empty());
}

// Goes through the states in turn: a request outstanding, the window hidden, visible again, and
// closed. Only the first two suppress a request.
TEST_F(GuiStreamerTest, RequestsAreSkippedWhileOneIsOutstandingOrTheWindowIsMerelyHidden) {
  _instance->RequestShareableContent();
  _instance->RequestShareableContent();
  EXPECT_EQ(_system->contentRequests.size(), 1u);
  _system->CompleteContentRequest(MakeContent());
  EXPECT_THAT(_system->watched, ::testing::SizeIs(1));

  auto window = _system->ownWindows[kProjectWindowId];
  // Hidden but not gone: the window still exists, so looking for another one would be pointless.
  window->SetVisible(false);  // minimised
  _instance->RequestShareableContent();
  EXPECT_TRUE(_system->contentRequests.empty());

  window->SetVisible(true);
  _instance->RequestShareableContent();
  EXPECT_EQ(_system->contentRequests.size(), 1u);
  _system->CompleteContentRequest(MakeContent());

  // A window that was closed for good is looked for anew (another project may be open by now).
  window->SetVisible(false);
  // The only difference from the minimised case above is that the window is gone, and that alone
  // lets the request through.
  window->SetGone();
  _instance->RequestShareableContent();
  EXPECT_EQ(_system->contentRequests.size(), 1u);
}

// The start is remembered while content is outstanding. A second start adds no second request, and
// the arrival creates exactly one stream.
TEST_F(GuiStreamerTest, StartBeforeContentStartsOnceTheWindowIsFound) {
  _instance->StartStreamingIfNeeded();
  _instance->StartStreamingIfNeeded();
  ASSERT_EQ(_system->contentRequests.size(), 1u);
  EXPECT_TRUE(_system->streams.empty());

  _system->CompleteContentRequest(MakeContent());
  ASSERT_EQ(_system->streams.size(), 1u);
  auto stream = _system->streams[0];
  EXPECT_EQ(stream->filter.windowId, kProjectWindowId);
  EXPECT_EQ(stream->config.frameIntervalValue, 1);
  EXPECT_EQ(stream->config.frameIntervalTimescale, 30);
  // The window of 1000 by 500 is fitted into 1920 by 1080: the width limits the scale to 1.92,
  // which gives 1920 by 960, and the 120 rows left over put 60 above the picture.
  EXPECT_EQ(stream->config.destinationRectQ, (NativeRect{0, 60, 1920, 960}));
  // The stream exists, but its start is not confirmed yet; "started" is reported only after the
  // completion below.
  EXPECT_THAT(stream->PendingOperations(), ElementsAre("start"));

  stream->Complete("start");
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("display 63", "started"));

  // A second start while the stream exists does nothing.
  _instance->StartStreamingIfNeeded();
  EXPECT_EQ(_system->streams.size(), 1u);
  EXPECT_TRUE(_system->contentRequests.empty());
}

// The stop withdraws only the remembered start. The content is still taken in, which is why the
// display is reported.
TEST_F(GuiStreamerTest, StopBeforeContentArrivesCancelsTheStart) {
  _instance->StartStreamingIfNeeded();
  _instance->StopStreamingIfNeeded();
  _system->CompleteContentRequest(MakeContent());
  EXPECT_TRUE(_system->streams.empty());
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("display 63"));
}

// Known content without a project window does not satisfy a start, so each start here triggers a
// new request, until one of them finds the window and creates the stream.
TEST_F(GuiStreamerTest, StartWithoutAWindowToCaptureLooksAgain) {
  _instance->RequestShareableContent();
  _system->CompleteContentRequest(MakeContentWithoutProjectWindow());
  _delegate.TakeEvents();

  // Content is known but holds no project window: ask again rather than capture nothing.
  _instance->StartStreamingIfNeeded();
  ASSERT_EQ(_system->contentRequests.size(), 1u);
  _system->CompleteContentRequest(MakeContentWithoutProjectWindow());
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("display -", "error 4 \"\""));
  EXPECT_TRUE(_system->streams.empty());

  // The window is there now.
  _instance->StartStreamingIfNeeded();
  _system->CompleteContentRequest(MakeContent());
  EXPECT_EQ(_system->streams.size(), 1u);
}

TEST_F(GuiStreamerTest, StartAfterTheWindowWasClosedLooksForTheNewOne) {
  auto stream = StartRunningStream();
  // Marking the window gone is what makes the later start look again. Otherwise the kept content
  // would still name this window.
  _system->ownWindows[kProjectWindowId]->SetGone();
  stream->StopWithError("The captured window was closed");
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("error 10 \"The captured window was closed\""));
  // The failed stream remains the current one until a stop, so without this call the start below
  // would do nothing.
  _instance->StopStreamingIfNeeded();
  stream->Complete("stop");

  _instance->StartStreamingIfNeeded();
  ASSERT_EQ(_system->contentRequests.size(), 1u);
  _system->CompleteContentRequest(MakeContent(kOtherProjectWindowId));
  ASSERT_EQ(_system->streams.size(), 2u);
  EXPECT_EQ(_system->streams[1]->filter.windowId, kOtherProjectWindowId);
}

// The content names the window already being captured, so the stream gets no filter update. The
// display is reported with each arrival, whether it changed or not.
TEST_F(GuiStreamerTest, SameWindowAgainLeavesTheStreamAloneButReportsTheDisplay) {
  auto stream = StartRunningStream();
  _instance->RequestShareableContent();
  _system->CompleteContentRequest(MakeContent());
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("display 63"));
  EXPECT_TRUE(stream->filterUpdates.empty());
  EXPECT_THAT(stream->PendingOperations(), IsEmpty());
}

// While a stream runs, content without the project window does not replace the window found
// earlier, which also stays watched. Compare the case without a stream, where error 4 is reported.
TEST_F(GuiStreamerTest, WindowGoneFromTheContentWhileCapturingKeepsTheStreamsWindow) {
  auto stream = StartRunningStream();
  _instance->RequestShareableContent();
  _system->CompleteContentRequest(MakeContentWithoutProjectWindow());
  // The old resolution stays: its display is reported and no error.
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("display 63"));
  EXPECT_TRUE(stream->filterUpdates.empty());
  EXPECT_EQ(_system->watched.count(kProjectWindowId), 1u);
}

// A changed window updates the filter of the running stream instead of creating a new stream, and
// the watch moves from the old window to the new one.
TEST_F(GuiStreamerTest, NewWindowWhileCapturingIsHandedToTheStream) {
  auto stream = StartRunningStream();
  _instance->RequestShareableContent();
  _system->CompleteContentRequest(MakeContent(kOtherProjectWindowId));
  ASSERT_EQ(stream->filterUpdates.size(), 1u);
  EXPECT_EQ(stream->filterUpdates[0].windowId, kOtherProjectWindowId);
  EXPECT_EQ(_system->watched.count(kProjectWindowId), 0u);
  EXPECT_EQ(_system->watched.count(kOtherProjectWindowId), 1u);
  stream->Complete("filter");
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("display 63", "filter updated"));

  _instance->RequestShareableContent();
  _system->CompleteContentRequest(MakeContent(kProjectWindowId));
  // A refused update is reported as error 8. The display comes before it, since that is reported
  // when the content arrives and not when the filter is in place.
  stream->Complete("filter", NativeError{"refused"});
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("display 63", "error 8 \"refused\""));
}

// Only the frame duration reaches the stream's configuration, so it alone decides whether there is
// an update. Success makes no report, and a failure is error 9.
TEST_F(GuiStreamerTest, UpdateFpsReconfiguresOnlyForANewFrameDuration) {
  auto stream = StartRunningStream();
  // Same duration, other derived fields: nothing.
  FpsInfo same = MakeDefaultFpsInfo();
  same.fps = 29.0;
  same.audioSampleCount = 1;
  _instance->UpdateFps(same);
  EXPECT_TRUE(stream->configUpdates.empty());

  // A duration of 1001/60000 of a second, about 59.94 frames per second. The destination rectangle
  // is sent along unchanged, since a configuration is replaced as a whole.
  _instance->UpdateFps(MakeFpsInfo(1001, 60000));
  ASSERT_EQ(stream->configUpdates.size(), 1u);
  EXPECT_EQ(stream->configUpdates[0].frameIntervalValue, 1001);
  EXPECT_EQ(stream->configUpdates[0].frameIntervalTimescale, 60000);
  EXPECT_EQ(stream->configUpdates[0].destinationRectQ, (NativeRect{0, 60, 1920, 960}));
  _instance->UpdateFps(MakeFpsInfo(1001, 60000));
  EXPECT_EQ(stream->configUpdates.size(), 1u);
  EXPECT_EQ(_system->streams.size(), 1u);  // reconfigured, not restarted

  stream->Complete("config");
  EXPECT_THAT(_delegate.TakeEvents(), IsEmpty());
  _instance->UpdateFps(MakeFpsInfo(1, 25));
  stream->Complete("config", NativeError{"no"});
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("error 9 \"no\""));

  // Without a stream the rate is kept for the next one.
  _instance->StopStreamingIfNeeded();
  stream->Complete("stop");
  _instance->StartStreamingIfNeeded();
  // The rate of 25 is used although the running stream refused it: the new rate is kept whatever
  // became of the update.
  EXPECT_EQ(_system->streams.back()->config.frameIntervalTimescale, 25);
}

TEST_F(GuiStreamerTest, WindowNotificationsReconfigureAndReportTheDisplay) {
  auto stream = StartRunningStream();
  auto observer = _system->ObserverOf(kProjectWindowId);
  ASSERT_TRUE(observer);
  auto window = _system->ownWindows[kProjectWindowId];

  // The new frame must be in place before the notification, which passes only the window. At 960
  // by 1080 the height fits exactly, so the scale is 1 and half of the 960 columns left over, 480,
  // lies on the left.
  window->SetFrame(NativeRect{0, 0, 960, 1080});
  observer->NativeWindow_HandleResized(window);
  ASSERT_EQ(stream->configUpdates.size(), 1u);
  EXPECT_EQ(stream->configUpdates[0].destinationRectQ, (NativeRect{480, 0, 960, 1080}));

  observer->NativeWindow_HandleChangedScreen(window, Testing::MakeFakeScreen(64));
  // A null screen means that the window is on no display and is reported as "-".
  observer->NativeWindow_HandleChangedScreen(window, nullptr);
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("display 64", "display -"));
}

// A restart waits for the completion of the stop, whatever its result, and then starts a new
// stream. The failed stop is not reported as error 7 here, since the new start follows anyway.
TEST_F(GuiStreamerTest, RestartStartsAgainEvenWhenTheStopFails) {
  auto stream = StartRunningStream();
  _instance->RestartStreaming();
  stream->Complete("stop", NativeError{"stuck"});
  ASSERT_EQ(_system->streams.size(), 2u);
  _system->streams[1]->Complete("start");
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("started"));

  // No stream: the restart starts at once.
  _instance->StopStreamingIfNeeded();
  _system->streams[1]->Complete("stop");
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("stopped"));
  // With no stream there is no stop to wait for, so the third stream exists as soon as the call
  // returns.
  _instance->RestartStreaming();
  EXPECT_EQ(_system->streams.size(), 3u);
}

// The counterpart of the restart test: with no start to follow, the same failed stop reaches the
// delegate as error 7 and the log as well.
TEST_F(GuiStreamerTest, StopFailureWithoutRestartIsReported) {
  Tamsel::Testing::LogCapture log;
  auto stream = StartRunningStream();
  _instance->StopStreamingIfNeeded();
  stream->Complete("stop", NativeError{"stuck"});
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("error 7 \"stuck\""));
  EXPECT_TRUE(log.Contains(
      "Tamsel::GuiStreamer::InstanceImp::Handle_StopCapture_Callback: Could not stop capture: \"stuck\""));
}

// After a stop the old stream no longer counts as current, so a start need not wait for it. Its
// completion is still reported, here after the new stream's "started".
TEST_F(GuiStreamerTest, StartWhileStoppingMakesANewStreamAndTheOldStopCompletesOnItsOwn) {
  auto first = StartRunningStream();
  _instance->StopStreamingIfNeeded();
  _instance->StartStreamingIfNeeded();
  ASSERT_EQ(_system->streams.size(), 2u);
  auto second = _system->streams[1];
  second->Complete("start");
  first->Complete("stop");
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("started", "stopped"));
}

// Goes through three points of failure: adding the output gives error 5, starting gives error 6,
// and a missing display at the start gives error 12.
TEST_F(GuiStreamerTest, StartFailuresAreReportedAndLogged) {
  Tamsel::Testing::LogCapture log;
  _system->nextAddOutputErrorQ = NativeError{"no output"};
  _instance->StartStreamingIfNeeded();
  _system->CompleteContentRequest(MakeContent());
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("display 63", "error 5 \"no output\""));
  EXPECT_TRUE(log.Contains(
      "Tamsel::GuiStreamer::InstanceImp::ContextMutexLocked_StartStreaming: Could not add screen output: \"no "
      "output\""));
  // The refused stream stays until a stop: a start does nothing meanwhile.
  _instance->StartStreamingIfNeeded();
  EXPECT_EQ(_system->streams.size(), 1u);
  _instance->StopStreamingIfNeeded();
  // Only "stop" is pending: after the refused output the stream was never asked to start.
  EXPECT_THAT(_system->streams[0]->PendingOperations(), ElementsAre("stop"));

  _system->nextAddOutputErrorQ.reset();
  _instance->StartStreamingIfNeeded();
  _system->streams.back()->Complete("start", NativeError{"denied"});
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("error 6 \"denied\""));
  EXPECT_TRUE(log.Contains(
      "Tamsel::GuiStreamer::InstanceImp::Handle_StartCapture_Callback: Could not start capture: \"denied\""));

  // The capture's own connection finds no display.
  _instance->StopStreamingIfNeeded();
  _system->streams.back()->Complete("stop");
  _instance->StartStreamingIfNeeded();
  _system->streams.back()->Complete("start", NativeError{"Could not open the X display", true});
  // "stopped" belongs to the second stream, whose stop completed above, and the error to the
  // third.
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("stopped", "error 12 \"Could not open the X display\""));
}

TEST_F(GuiStreamerTest, OnlyTheCurrentStreamReportsThatItStopped) {
  auto first = StartRunningStream();
  first->StopWithError("display gone");
  EXPECT_THAT(_delegate.TakeEvents(), ElementsAre("error 10 \"display gone\""));

  // After an error of its own the stream is still current. The stop ends that, so a late error
  // from it is dropped.
  _instance->StopStreamingIfNeeded();
  first->StopWithError("late");
  EXPECT_THAT(_delegate.TakeEvents(), IsEmpty());
}

TEST_F(GuiStreamerTest, ErrorHandlerMayStopCaptureFromInsideTheReport) {
  // The hub stops capture from its error handler; the report comes with no inner lock held.
  _delegate.onError = [this](ErrorKind) { _instance->StopStreamingIfNeeded(); };
  auto stream = StartRunningStream();
  // The report runs on a thread of its own so that the test can put a limit on it. If the instance
  // held a lock while reporting, the handler's stop would block and the future would not be ready
  // in ten seconds.
  auto done = std::async(std::launch::async, [&] { stream->StopWithError("gone"); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(stream->PendingOperations(), ElementsAre("stop"));

  _instance->RequestShareableContent();
  // The same must hold for reports made while content arrives, which take another path through the
  // instance.
  auto arrival = std::async(std::launch::async, [&] { _system->CompleteContentRequest(MakeContentWithoutProjectWindow()); });
  ASSERT_EQ(arrival.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Each case starts from a good sample and spoils one property. A sample of another type or without
// an image is skipped silently, while a failure to read the picture is error 11 with a message for
// the step that failed.
TEST_F(GuiStreamerTest, SamplesBecomeTightPooledFramesOrTheirFailure) {
  auto stream = StartRunningStream();
  struct Case {
    const char* name;
    std::function<void(FakeSample&)> spoil;
    NativeStreamOutputType type;
    std::vector<std::string> expectedEvents;
    bool expectFrame;
  };
  const Case cases[] = {
      {"readable", [](FakeSample&) {}, NativeStreamOutputType::Screen, {}, true},
      {"not of the screen", [](FakeSample&) {}, NativeStreamOutputType::Audio, {}, false},
      {"no image", [](FakeSample& s) { s.hasImage = false; }, NativeStreamOutputType::Screen, {}, false},
      {"lock fails", [](FakeSample& s) { s.canLock = false; }, NativeStreamOutputType::Screen,
       {"error 11 \"Could not lock image buffer\""}, false},
      {"no bytes", [](FakeSample& s) { s.hasBytes = false; }, NativeStreamOutputType::Screen,
       {"error 11 \"Could not get image buffer bytes\""}, false},
      {"no byte count", [](FakeSample& s) { s.dataSizeQ = 0; }, NativeStreamOutputType::Screen,
       {"error 11 \"Could not get image buffer byte count\""}, false},
      {"byte count short of the picture", [](FakeSample& s) { s.dataSizeQ = 100; }, NativeStreamOutputType::Screen,
       {"error 11 \"Could not get image buffer byte count\""}, false},
      {"unlock fails", [](FakeSample& s) { s.canUnlock = false; }, NativeStreamOutputType::Screen,
       {"error 11 \"Could not unlock image buffer\""}, false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // 8 by 4 pixels at 4 bytes each, in rows of 32 bytes without padding: 128 bytes in all. The
    // case with a byte count of 100 is therefore too short.
    FakeSample sample(8, 4, 8 * 4);
    testCase.spoil(sample);
    stream->Deliver(sample, testCase.type);
    EXPECT_EQ(_delegate.TakeEvents(), testCase.expectedEvents);
    std::vector<BufferedVideoFrame> frames = _delegate.TakeFrames();
    ASSERT_EQ(frames.size(), testCase.expectFrame ? 1u : 0u);
    if (testCase.expectFrame) {
      const VideoFrameBuffer& buffer = frames[0].GetBuffer();
      EXPECT_EQ(buffer.GetSize(), (VideoSize{8, 4}));
      ASSERT_EQ(buffer.GetByteCount(), sample.Bytes().size());
      EXPECT_TRUE(IsOpaqueCopyOf(buffer.GetBytes(), sample.Bytes().data(), 8 * 4));
      // The buffer must be unlocked exactly once after the copy, or the fake would count a missing
      // or a doubled unlock.
      EXPECT_EQ(sample.unlockCount, 1);
    }
  }
}

// Samples may have rows longer than the picture. The frame must hold only the picture bytes, here
// 2 rows of 12, which makes 24 out of the 32 in the sample.
TEST_F(GuiStreamerTest, PaddedRowsAreCopiedOneRightAfterAnotherAndOpaque) {
  auto stream = StartRunningStream();
  FakeSample sample(3, 2, 16);  // 12 bytes of picture and 4 of padding per row
  stream->Deliver(sample);
  std::vector<BufferedVideoFrame> frames = _delegate.TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  const VideoFrameBuffer& buffer = frames[0].GetBuffer();
  ASSERT_EQ(buffer.GetByteCount(), 24u);
  EXPECT_TRUE(IsOpaqueCopyOf(buffer.GetBytes(), sample.Bytes().data(), 3));
  // The second row begins at byte 12 in the frame but at byte 16 in the sample. Copying the sample
  // in one piece would put padding here.
  EXPECT_TRUE(IsOpaqueCopyOf(buffer.GetBytes() + 12, sample.Bytes().data() + 16, 3));
}

TEST_F(GuiStreamerTest, SteadyCaptureReusesRecycledBuffers) {
  auto stream = StartRunningStream();
  FakeSample sample(8, 4, 32);
  stream->Deliver(sample);
  std::vector<BufferedVideoFrame> frames = _delegate.TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  // Kept only to compare addresses later; after the recycling below it must not be read through.
  const VideoFrameBuffer* first = &frames[0].GetBuffer();
  // Hands the buffer back, which works only for its last user. The next picture of the same size
  // is then expected in the same memory.
  frames[0].RecycleBufferIfLastUser();
  stream->Deliver(sample);
  frames = _delegate.TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(&frames[0].GetBuffer(), first);
}

// Leaves a content request and a configuration update open, destroys the instance, and then lets
// the stream and the window report. The delegate must hear of none of it.
TEST_F(GuiStreamerTest, NothingReachesTheDelegateAfterTheInstanceIsGone) {
  auto stream = StartRunningStream();
  _instance->RequestShareableContent();
  _instance->UpdateFps(MakeFpsInfo(1, 60));
  // Fetched before the reset, while the window is still being watched; the null check further down
  // allows for there being no observer.
  auto observer = _system->ObserverOf(kProjectWindowId);
  _instance.reset();
  EXPECT_TRUE(_system->isShutDown);

  FakeSample sample(8, 4, 32);
  stream->Deliver(sample);
  stream->StopWithError("late");
  stream->Complete("config", NativeError{"late"});
  auto window = _system->ownWindows[kProjectWindowId];
  if (observer) observer->NativeWindow_HandleResized(window);
  EXPECT_THAT(_delegate.TakeEvents(), IsEmpty());
  EXPECT_THAT(_delegate.TakeFrames(), IsEmpty());
}

// Destroying the instance must block until a delegate call in progress has returned, since the
// owner may destroy the delegate right afterwards.
TEST_F(GuiStreamerTest, DestructionWaitsForAReportInProgress) {
  auto stream = StartRunningStream();
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> returned{false};
  // Holds the picture's report open on the capture thread until the test releases it. The promises
  // can be set only once, so just one picture may be delivered.
  _delegate.onFrame = [&] {
    entered.set_value();
    release.get_future().wait();
    returned = true;
  };
  std::thread capture([&] {
    FakeSample sample(8, 4, 32);
    stream->Deliver(sample);
  });
  // The destroyer may start only once the report is under way; otherwise the instance could end
  // before the picture arrives.
  entered.get_future().wait();
  std::thread destroyer([&] { _instance.reset(); });
  // Gives the destroyer time to reach its wait, so that an instance that does not wait would have
  // shut the system down by the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(_system->isShutDown);  // still waiting for the picture's report
  release.set_value();
  destroyer.join();
  capture.join();
  // Set as the last step of the hook, so it shows that the report ran to its end.
  EXPECT_TRUE(returned);
  EXPECT_TRUE(_system->isShutDown);
}

}  // namespace
}  // namespace Tamsel::GuiStreamer
