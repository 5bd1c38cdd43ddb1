#include "06-Common/VideoMonitorPipeline-Avid.h"

#include <gmock/gmock.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Settings/GstreamerSupport.h"
#include "Support/DesktopServices.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;

constexpr VideoSize kPictureSize{1920, 1080};
constexpr size_t kPictureBytes = size_t{4} * 1920 * 1080;

// A converted picture of the editor's that carries `id` in its first four bytes.
VideoFrame MakePicture(uint32_t id, bool singleFrame = false) {
  VideoFrameBufferSp buffer = ProvideVideoFrameBufferSp();
  buffer->Set2(kPictureBytes, kPictureSize);
  std::memcpy(buffer->GetMutableBytes(), &id, sizeof(id));
  VideoFrame videoFrame(VideoFrameKind::Sendro, BufferedVideoFrame(std::move(buffer)));
  if (singleFrame) videoFrame.SetSendroRoleSingleFrame();
  return videoFrame;
}

class RecordingPipelineDelegate : public VideoMonitorPipelineDelegate {
 public:
  void VideoMonitorPipeline_HandleError(std::string message) override {
    std::lock_guard lock(_mutex);
    _errors.push_back(std::move(message));
  }
  VideoMonitorWindowHandle VideoMonitorPipeline_GetVideoMonitorWindowHandle() override { return {0x2a}; }

  std::vector<std::string> Errors() {
    std::lock_guard lock(_mutex);
    return _errors;
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _errors;
};

// Holds a thread of the pipeline's where it calls WaitWhileHeld, until released.
class ThreadHold {
 public:
  void Hold() {
    std::lock_guard lock(_mutex);
    _isHeld = true;
  }
  void Release() {
    {
      std::lock_guard lock(_mutex);
      _isHeld = false;
    }
    _condition.notify_all();
  }
  void WaitWhileHeld() {
    std::unique_lock lock(_mutex);
    _condition.wait(lock, [&] { return !_isHeld; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _condition;
  bool _isHeld = false;
};

// The ids of the pictures that reached the sink, in order. While `drawHold` is held, the sink
// takes no further picture once one has reached it, as a sink that starts or stalls.
class ShownPictures {
 public:
  explicit ShownPictures(ThreadHold* drawHold) : _drawHold(drawHold) {}

  // A fakesink that records every picture it gets.
  GstElement* MakeSink() {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(&ShownPictures::StaticHandleHandoff), this);
    return sink;
  }
  std::vector<uint32_t> Ids() {
    std::lock_guard lock(_mutex);
    return _ids;
  }
  // The id of the picture shown last; 0 before the first.
  uint32_t LastId() {
    std::lock_guard lock(_mutex);
    return _ids.empty() ? 0 : _ids.back();
  }
  bool WaitForCount(size_t count) {
    return Testing::WaitUntil([&] { return Ids().size() >= count; }, 10000);
  }

 private:
  static void StaticHandleHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer self) {
    uint32_t id = 0;
    gst_buffer_extract(buffer, 0, &id, sizeof(id));
    auto* shown = static_cast<ShownPictures*>(self);
    {
      std::lock_guard lock(shown->_mutex);
      shown->_ids.push_back(id);
    }
    shown->_drawHold->WaitWhileHeld();
  }

  ThreadHold* _drawHold;
  std::mutex _mutex;
  std::vector<uint32_t> _ids;
};

class VideoMonitorPipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sGstreamerSupport = CreateGstreamerSupportUp().release(); }
  static void TearDownTestSuite() {
    delete sGstreamerSupport;
    sGstreamerSupport = nullptr;
  }
  // A held start or sink would keep the pipeline's destruction waiting for its threads.
  void TearDown() override {
    _startHold.Release();
    _drawHold.Release();
  }

  VideoMonitorPipelineSnapshot Snapshot() { return MakeVideoMonitorPipelineSnapshotForTesting(*_pipeline); }
  bool WaitUntilStarted() {
    return Testing::WaitUntil([&] {
      VideoMonitorPipelineSnapshot snapshot = Snapshot();
      return snapshot.hasPipeline && snapshot.pendingStarts == 0;
    });
  }
  bool WaitUntilStopped() {
    return Testing::WaitUntil([&] {
      VideoMonitorPipelineSnapshot snapshot = Snapshot();
      return !snapshot.hasPipeline && snapshot.pendingStarts == 0;
    });
  }
  GstElement* Element(GstPipeline* pipeline, const char* name) {
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
    if (element) gst_object_unref(element);  // the bin keeps it
    return element;
  }

  // A clock tick; returns once its picture has reached the sink.
  void TickAndWait() {
    const size_t shownCount = _shown.Ids().size();
    _pipeline->HandleClockTick();
    EXPECT_TRUE(_shown.WaitForCount(shownCount + 1));
  }
  // One tick of the editor's playback: its next picture, then the clock's tick. Returns how many
  // pictures wait once the tick's picture has reached the sink.
  size_t PushAndTick(uint32_t id, bool singleFrame = false) {
    _pipeline->PushVideoFrame(MakePicture(id, singleFrame));
    const size_t shownCount = _shown.Ids().size();
    _pipeline->HandleClockTick();
    EXPECT_TRUE(_shown.WaitForCount(shownCount + 1)) << "picture " << id;
    return Snapshot().queuedFrameCount;
  }
  // The pictures that the running pipeline holds for its sink: in its source, and in its queue
  // element once the source's thread has handed them on (it does so at once).
  struct HeldPictures {
    guint64 inSource = 0;
    guint inQueue = 0;
  };
  HeldPictures PicturesHeldForTheSink() {
    GstPipeline* gstPipeline = RefVideoMonitorGstPipelineQForTesting(*_pipeline);
    EXPECT_NE(gstPipeline, nullptr);
    if (!gstPipeline) return {};
    HeldPictures held;
    GstAppSrc* source = GST_APP_SRC(Element(gstPipeline, "videomonitor-videoSource"));
    held.inSource = gst_app_src_get_current_level_buffers(source);
    GstElement* queue = Element(gstPipeline, "videomonitor-videoQueuePreMux");
    g_object_get(queue, "current-level-buffers", &held.inQueue, nullptr);
    gst_object_unref(gstPipeline);
    return held;
  }

  static GstreamerSupport* sGstreamerSupport;
  ThreadHold _startHold;  // where the start makes its sink: until released, no pipeline exists
  ThreadHold _drawHold;   // at the sink, once a picture has reached it
  ShownPictures _shown{&_drawHold};
  RecordingPipelineDelegate _delegate;
  std::unique_ptr<VideoMonitorPipeline> _pipeline = CreateVideoMonitorPipelineUp(&_delegate, [this] {
    _startHold.WaitWhileHeld();
    return _shown.MakeSink();
  });
};

// The ids from `first` to `last`, in order.
std::vector<uint32_t> Ids(uint32_t first, uint32_t last) {
  std::vector<uint32_t> ids;
  for (uint32_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

GstreamerSupport* VideoMonitorPipelineTest::sGstreamerSupport = nullptr;

TEST_F(VideoMonitorPipelineTest, ShowsOnePicturePerTickFromTheStartRequestOn) {
  _pipeline->PushVideoFrame(MakePicture(1));
  _pipeline->HandleClockTick();
  EXPECT_EQ(Snapshot().queuedFrameCount, 0u);  // stopped: dropped

  // Pictures that come between the request and the running pipeline wait for the ticks.
  _pipeline->Start();
  _pipeline->PushVideoFrame(MakePicture(2));
  _pipeline->PushVideoFrame(MakePicture(3));
  EXPECT_EQ(Snapshot().queuedFrameCount, 2u);
  ASSERT_TRUE(WaitUntilStarted());
  TickAndWait();
  TickAndWait();

  // A tick with nothing queued pushes nothing and keeps the last picture.
  _pipeline->HandleClockTick();
  EXPECT_TRUE(Snapshot().hasLastFrame);
  _pipeline->HandleVideoMonitorWindowAppeared();
  ASSERT_TRUE(_shown.WaitForCount(3));
  EXPECT_EQ(_shown.Ids(), (std::vector<uint32_t>{2, 3, 3}));

  _pipeline->Stop();
  ASSERT_TRUE(WaitUntilStopped());
  _pipeline->PushVideoFrame(MakePicture(4));
  VideoMonitorPipelineSnapshot snapshot = Snapshot();
  EXPECT_EQ(snapshot.queuedFrameCount, 0u);
  EXPECT_FALSE(snapshot.hasLastFrame);
}

TEST_F(VideoMonitorPipelineTest, ASingleFramePictureReplacesTheWaitingOnes) {
  _pipeline->Start();
  ASSERT_TRUE(WaitUntilStarted());
  for (uint32_t id = 1; id <= 10; ++id) _pipeline->PushVideoFrame(MakePicture(id));
  _pipeline->PushVideoFrame(MakePicture(99, /*singleFrame=*/true));
  EXPECT_EQ(Snapshot().queuedFrameCount, 1u);
  _pipeline->HandleClockTick();
  ASSERT_TRUE(_shown.WaitForCount(1));
  EXPECT_EQ(_shown.Ids(), (std::vector<uint32_t>{99}));
}

// A live monitor jumps over a backlog. The pictures that came while the pipeline was being built
// (the editor's preloaded ones among them) wait for its first tick, which shows the third newest:
// from then on at most two wait behind the picture shown, and each picture comes in turn.
TEST_F(VideoMonitorPipelineTest, PicturesPushedWhileThePipelineStartsAreJumpedOverAtItsFirstTick) {
  _startHold.Hold();
  _pipeline->Start();
  for (uint32_t id = 1; id <= 10; ++id) _pipeline->PushVideoFrame(MakePicture(id));
  _pipeline->HandleClockTick();  // no pipeline yet: nothing to show
  EXPECT_LE(Snapshot().queuedFrameCount, 3u);
  EXPECT_FALSE(Snapshot().hasPipeline);
  _startHold.Release();
  ASSERT_TRUE(WaitUntilStarted());

  // A second of the editor's playback at 29.97 frames a second, one picture per tick.
  for (uint32_t id = 11; id <= 40; ++id) {
    EXPECT_LE(PushAndTick(id), 2u) << "picture " << id;
    EXPECT_EQ(_shown.LastId(), id - 2);
  }
  // The editor stops: the last two ticks reach the newest picture.
  TickAndWait();
  TickAndWait();
  EXPECT_EQ(_shown.Ids(), Ids(9, 40));
  EXPECT_EQ(Snapshot().queuedFrameCount, 0u);
}

// Pictures that come while the ticks stall, or all at once after the editor's pictures stalled,
// are jumped over at the next tick in the same way.
TEST_F(VideoMonitorPipelineTest, PicturesThatComeWithoutTicksAreJumpedOverAtTheNextTick) {
  _pipeline->Start();
  ASSERT_TRUE(WaitUntilStarted());
  for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(PushAndTick(id), 0u);
  for (uint32_t id = 4; id <= 18; ++id) _pipeline->PushVideoFrame(MakePicture(id));
  EXPECT_EQ(Snapshot().queuedFrameCount, 3u);

  for (uint32_t id = 19; id <= 48; ++id) {
    EXPECT_LE(PushAndTick(id), 2u) << "picture " << id;
    EXPECT_EQ(_shown.LastId(), id - 2);
  }
  std::vector<uint32_t> expected = Ids(1, 3);
  for (uint32_t id : Ids(17, 46)) expected.push_back(id);
  EXPECT_EQ(_shown.Ids(), expected);
}

// A sink that takes no picture for a while, as one that starts or stalls, goes on with the newest
// picture: the ticks meanwhile leave one picture waiting in the pipeline (two if one was passing
// from its source to its queue as a tick looked), not each of theirs, and once the sink has taken
// that one the next tick gives it the newest. Single-frame steps during the stall in the same way:
// the newest step is the next picture after that one.
TEST_F(VideoMonitorPipelineTest, ASinkThatTakesNoPicturesForAWhileGoesOnWithTheNewest) {
  _pipeline->Start();
  ASSERT_TRUE(WaitUntilStarted());
  for (bool singleFrame : {false, true}) {
    SCOPED_TRACE(singleFrame ? "single-frame steps" : "playback");
    const uint32_t first = singleFrame ? 101 : 1;
    const uint32_t newest = first + 31;
    EXPECT_EQ(PushAndTick(first, singleFrame), 0u);
    _drawHold.Hold();
    EXPECT_EQ(PushAndTick(first + 1, singleFrame), 0u);  // the sink holds on to it
    const size_t shownBeforeTheStall = _shown.Ids().size();
    // A second of ticks, each with the editor's next picture.
    for (uint32_t id = first + 2; id <= newest; ++id) {
      _pipeline->PushVideoFrame(MakePicture(id, singleFrame));
      _pipeline->HandleClockTick();
      ASSERT_TRUE(Testing::WaitUntil([&] { return PicturesHeldForTheSink().inSource == 0; })) << id;
    }
    EXPECT_LE(PicturesHeldForTheSink().inQueue, 2u);

    _drawHold.Release();
    ASSERT_TRUE(Testing::WaitUntil([&] {
      HeldPictures held = PicturesHeldForTheSink();
      return held.inSource + held.inQueue == 0;
    }));
    _pipeline->HandleClockTick();
    ASSERT_TRUE(Testing::WaitUntil([&] { return _shown.LastId() == newest; }, 10000));
    // At most two of the older pictures came between the one held and the newest.
    const std::vector<uint32_t> shown = _shown.Ids();
    EXPECT_LE(shown.size() - shownBeforeTheStall, 3u) << ::testing::PrintToString(shown);
    // From then on each tick shows its own picture.
    for (uint32_t id = newest + 1; id <= newest + 3; ++id) {
      EXPECT_EQ(PushAndTick(id, singleFrame), 0u);
      EXPECT_EQ(_shown.LastId(), id);
    }
  }
}

TEST_F(VideoMonitorPipelineTest, TheWindowAppearingBeforeAnyPictureRepaintsNothing) {
  _pipeline->Start();
  ASSERT_TRUE(WaitUntilStarted());
  _pipeline->HandleVideoMonitorWindowAppeared();
  // Commands run in order: once stopped, the repaint has been handled.
  _pipeline->Stop();
  ASSERT_TRUE(WaitUntilStopped());
  EXPECT_TRUE(_shown.Ids().empty());
}

TEST_F(VideoMonitorPipelineTest, PushesNeverWaitForAPipelineThatDoesNotPlay) {
  Testing::LogCapture log;
  _pipeline->Start();
  ASSERT_TRUE(WaitUntilStarted());
  GstPipeline* gstPipeline = RefVideoMonitorGstPipelineQForTesting(*_pipeline);
  ASSERT_NE(gstPipeline, nullptr);
  // A live source does not run in PAUSED: its first picture stays inside it, and the later ones
  // find no room. A second of such ticks in a row is logged once; the source's thread may still
  // have taken one picture as it paused, which ends the first run.
  gst_element_set_state(GST_ELEMENT(gstPipeline), GST_STATE_PAUSED);
  gst_element_get_state(GST_ELEMENT(gstPipeline), nullptr, nullptr, GST_SECOND);
  auto ticks = std::async(std::launch::async, [&] {
    for (uint32_t id = 1; id <= 100; ++id) {
      _pipeline->PushVideoFrame(MakePicture(id));
      _pipeline->HandleClockTick();
    }
  });
  EXPECT_EQ(ticks.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(log.Messages(), ::testing::Contains(::testing::HasSubstr("pictures are dropped until it does"))
                                  .Times(::testing::AllOf(::testing::Ge(1), ::testing::Le(2))));

  gst_element_set_state(GST_ELEMENT(gstPipeline), GST_STATE_PLAYING);
  gst_object_unref(gstPipeline);
  ASSERT_TRUE(_shown.WaitForCount(1));
  _pipeline->PushVideoFrame(MakePicture(6));
  // Until the held picture has left, later ones may still be dropped; the next ones come through.
  ASSERT_TRUE(Testing::WaitUntil([&] {
    _pipeline->PushVideoFrame(MakePicture(6));
    _pipeline->HandleClockTick();
    return _shown.Ids().back() == 6;
  }));
  ticks.wait();
}

TEST_F(VideoMonitorPipelineTest, AStartThatCannotPlayGivesUpAndStaysStopped) {
  Testing::LogCapture log;
  // A file sink without a file fails every attempt to leave NULL.
  _pipeline = CreateVideoMonitorPipelineUp(&_delegate, [] { return gst_element_factory_make("filesink", nullptr); });
  _pipeline->Start();
  _pipeline->PushVideoFrame(MakePicture(1));
  ASSERT_TRUE(WaitUntilStopped());
  EXPECT_TRUE(log.Contains("Tamsel::VideoMonitorPipelineImp::HandleStartCommand: The pipeline did not start"));
  EXPECT_EQ(Snapshot().queuedFrameCount, 0u);
  _pipeline->PushVideoFrame(MakePicture(2));
  _pipeline->HandleClockTick();
  EXPECT_EQ(Snapshot().queuedFrameCount, 0u);
  // The stop that follows only empties.
  _pipeline->Stop();
  ASSERT_TRUE(WaitUntilStopped());
  // A later start tries again.
  _pipeline->Start();
  ASSERT_TRUE(WaitUntilStopped());
}

// An error of the sink on its pipeline's bus, as a sink that broke posts it.
void PostSinkError(GstElement* sink, const char* text) {
  GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text);
  gst_element_post_message(sink, gst_message_new_error(GST_OBJECT(sink), error, "details"));
  g_error_free(error);
}

TEST_F(VideoMonitorPipelineTest, AnErrorIsLoggedFlushedAndPassedOnWhileThePipelineRuns) {
  Testing::LogCapture log;
  _pipeline->Start();
  ASSERT_TRUE(WaitUntilStarted());
  GstPipeline* gstPipeline = RefVideoMonitorGstPipelineQForTesting(*_pipeline);
  ASSERT_NE(gstPipeline, nullptr);
  // Our own reference: the sink outlives its pipeline's teardown.
  GstElement* sink = gst_bin_get_by_name(GST_BIN(gstPipeline), "videomonitor-videoMonitorSink");
  ASSERT_NE(sink, nullptr);
  auto postError = [&](const char* text) { PostSinkError(sink, text); };

  postError("the sink broke");
  ASSERT_TRUE(Testing::WaitUntil([&] { return _delegate.Errors().size() == 1; }));
  EXPECT_EQ(_delegate.Errors()[0], "the sink broke");
  EXPECT_TRUE(log.Contains("Tamsel::VideoMonitorPipelineImp::LoopThread_HandleError: Error: the sink broke"));
  EXPECT_TRUE(log.Contains("Tamsel::VideoMonitorPipelineImp::LoopThread_HandleError: Pipeline flushed"));
  // It keeps running, and shows pictures again.
  _pipeline->PushVideoFrame(MakePicture(5));
  _pipeline->HandleClockTick();
  ASSERT_TRUE(_shown.WaitForCount(1));
  postError("the sink broke again");
  ASSERT_TRUE(Testing::WaitUntil([&] { return _delegate.Errors().size() == 2; }));
  _pipeline->PushVideoFrame(MakePicture(6));
  _pipeline->HandleClockTick();
  ASSERT_TRUE(_shown.WaitForCount(2));
  EXPECT_EQ(_shown.Ids(), (std::vector<uint32_t>{5, 6}));

  // Once the pipeline is gone, its messages reach nobody.
  _pipeline->Stop();
  ASSERT_TRUE(WaitUntilStopped());
  postError("too late");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(_delegate.Errors().size(), 2u);
  EXPECT_FALSE(log.Contains("too late"));
  gst_object_unref(sink);
  gst_object_unref(gstPipeline);
}

// Once a stop has taken the pipeline away, an error of it is neither logged nor passed on, also
// when the bus was busy with an earlier error as the stop came: the flush that this error asks for
// is held at the sink until the stop has begun. Which thread goes first once the flush goes on is
// the scheduler's choice: a few rounds.
TEST_F(VideoMonitorPipelineTest, AnErrorPostedOnceThePipelineIsGoneReachesNobody) {
  Testing::LogCapture log;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    _pipeline->Start();
    ASSERT_TRUE(WaitUntilStarted());
    GstPipeline* gstPipeline = RefVideoMonitorGstPipelineQForTesting(*_pipeline);
    ASSERT_NE(gstPipeline, nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(gstPipeline), "videomonitor-videoMonitorSink");
    ASSERT_NE(sink, nullptr);
    auto postError = [&](const char* text) { PostSinkError(sink, text); };
    // Holds the first flush at the sink until released, then lets everything pass.
    struct Hold {
      std::atomic<bool> taken{false};
      std::promise<void> reached;
      std::shared_future<void> released;
    };
    std::promise<void> release;
    auto* hold = new Hold;
    hold->released = release.get_future().share();
    std::future<void> reached = hold->reached.get_future();
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gulong probe = gst_pad_add_probe(
        sinkPad, GST_PAD_PROBE_TYPE_EVENT_FLUSH,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* hold = static_cast<Hold*>(data);
          if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_START && !hold->taken.exchange(true)) {
            hold->reached.set_value();
            hold->released.wait();
          }
          return GST_PAD_PROBE_OK;
        },
        hold, [](gpointer data) { delete static_cast<Hold*>(data); });

    postError("the sink broke");
    ASSERT_EQ(reached.wait_for(10s), std::future_status::ready);
    _pipeline->Stop();
    // Posted as soon as the pipeline is gone from view.
    std::thread poster([&] {
      EXPECT_TRUE(Testing::WaitUntil([&] { return !Snapshot().hasPipeline; }));
      postError("too late");
    });
    std::this_thread::sleep_for(100ms);
    release.set_value();
    poster.join();
    ASSERT_TRUE(WaitUntilStopped());
    gst_pad_remove_probe(sinkPad, probe);
    gst_object_unref(sinkPad);
    gst_object_unref(sink);
    gst_object_unref(gstPipeline);
  }
  // Whatever the bus still had is dispatched by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(log.Contains("too late"));
  EXPECT_THAT(_delegate.Errors(), ::testing::Not(::testing::Contains("too late")));
}

TEST_F(VideoMonitorPipelineTest, DestructionDropsWaitingCommandsAndStopsThePipeline) {
  _pipeline->Start();
  ASSERT_TRUE(WaitUntilStarted());
  _pipeline->PushVideoFrame(MakePicture(1));
  _pipeline->HandleClockTick();
  ASSERT_TRUE(_shown.WaitForCount(1));
  GstPipeline* gstPipeline = RefVideoMonitorGstPipelineQForTesting(*_pipeline);
  ASSERT_NE(gstPipeline, nullptr);

  // The repaint waits 100 ms on the command thread; the commands behind it never run (a second
  // start would be a failed check).
  _pipeline->HandleVideoMonitorWindowAppeared();
  _pipeline->Start();
  _pipeline->Start();
  _pipeline.reset();

  EXPECT_EQ(GST_STATE(gstPipeline), GST_STATE_NULL);
  EXPECT_EQ(_shown.Ids(), (std::vector<uint32_t>{1}));
  gst_object_unref(gstPipeline);
}

TEST_F(VideoMonitorPipelineTest, ThePipelineHasItsNamedElementsAndSettings) {
  _pipeline->Start();
  ASSERT_TRUE(WaitUntilStarted());
  GstPipeline* gstPipeline = RefVideoMonitorGstPipelineQForTesting(*_pipeline);
  ASSERT_NE(gstPipeline, nullptr);
  EXPECT_STREQ(GST_OBJECT_NAME(gstPipeline), "videomonitor-pipeline");
  const char* names[] = {"videomonitor-videoSource", "videomonitor-videoQueuePreMux",
                         "videomonitor-videoSourceResolutionCaps", "videomonitor-videoSourceCaps",
                         "videomonitor-videoRate", "videomonitor-videoConvertScale",
                         "videomonitor-videoConvertScaleCaps", "videomonitor-logger",
                         "videomonitor-videoMonitorSink"};
  // Linked in this order.
  for (size_t i = 0; i + 1 < std::size(names); ++i) {
    GstElement* element = Element(gstPipeline, names[i]);
    ASSERT_NE(element, nullptr) << names[i];
    GstPad* pad = gst_element_get_static_pad(element, "src");
    GstPad* peer = gst_pad_get_peer(pad);
    ASSERT_NE(peer, nullptr) << names[i];
    EXPECT_EQ(GST_PAD_PARENT(peer), Element(gstPipeline, names[i + 1])) << names[i];
    gst_object_unref(peer);
    gst_object_unref(pad);
  }

  gboolean isLive = FALSE;
  gboolean block = FALSE;
  g_object_get(Element(gstPipeline, "videomonitor-videoSource"), "is-live", &isLive, "block", &block, nullptr);
  EXPECT_TRUE(isLive);
  EXPECT_TRUE(block);
  guint maxBuffers = 0;
  guint maxBytes = 0;
  guint64 maxTime = 0;
  gint leaky = 0;
  g_object_get(Element(gstPipeline, "videomonitor-videoQueuePreMux"), "max-size-buffers", &maxBuffers,
               "max-size-bytes", &maxBytes, "max-size-time", &maxTime, "leaky", &leaky, nullptr);
  EXPECT_EQ(maxBuffers, 100u);
  EXPECT_EQ(maxBytes, 100000000u);
  EXPECT_EQ(maxTime, 1000000000u);
  EXPECT_EQ(leaky, 2);
  gboolean skipToFirst = FALSE;
  guint64 averagePeriod = 0;
  guint64 maxDuplicationTime = 0;
  g_object_get(Element(gstPipeline, "videomonitor-videoRate"), "skip-to-first", &skipToFirst, "average-period",
               &averagePeriod, "max-duplication-time", &maxDuplicationTime, nullptr);
  EXPECT_TRUE(skipToFirst);
  EXPECT_EQ(averagePeriod, 1000000u);
  EXPECT_EQ(maxDuplicationTime, 1000000000u);

  auto capsText = [&](const char* name) {
    GstCaps* caps = nullptr;
    g_object_get(Element(gstPipeline, name), "caps", &caps, nullptr);
    gchar* text = gst_caps_to_string(caps);
    std::string result = text;
    g_free(text);
    gst_caps_unref(caps);
    return result;
  };
  EXPECT_EQ(capsText("videomonitor-videoSourceResolutionCaps"),
            "video/x-raw, width=(int)1920, height=(int)1080, pixel-aspect-ratio=(fraction)1/1");
  EXPECT_EQ(capsText("videomonitor-videoSourceCaps"),
            "video/x-raw, format=(string)BGRA, colorimetry=(string)sRGB, framerate=(fraction)60/1");
  EXPECT_EQ(capsText("videomonitor-videoConvertScaleCaps"),
            "video/x-raw, width=(int)1920, height=(int)1080, framerate=(fraction)60/1, "
            "pixel-aspect-ratio=(fraction)1/1");
  gst_object_unref(gstPipeline);
}

}  // namespace
}  // namespace Tamsel
