#include "04-Monitors/AudioMonitor.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "02-Frame/AudioFrameBuffer.h"
#include "04-Monitors/MonitorsTestSupport.h"
#include "Settings/GstreamerSupport.h"
#include "Support/DesktopServices.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;

TEST(AudioMonitorVolumeTest, CubicPercentToLinearGain) {
  struct Case {
    int percent;
    double linear;
    bool isMuted;
  } cases[] = {
      {0, 0.0, true},
      {24, 0.013824, true},  // quiet, but dropped altogether
      {25, 0.015625, false},
      {50, 0.125, false},
      {100, 1.0, false},
  };
  for (const Case& c : cases) {
    AudioMonitorVolume volume = MakeAudioMonitorVolume(c.percent);
    EXPECT_NEAR(volume.linear, c.linear, 1e-9) << c.percent;
    EXPECT_EQ(volume.isMuted, c.isMuted) << c.percent;
  }
}

Config MakeConfigWithVolume(int volume) {
  Config config = MakeDefaultConfig();
  config.volume = volume;
  return config;
}

AudioOutputDevice MakeSink(const std::string& uid) { return {"Sink " + uid, uid, 0, 0}; }

// One clock period at 30 fps: 1600 stereo samples of a quiet constant.
AudioFrame MakeAudioFrame() {
  AudioFrame frame(ProvideAudioFrameBufferSp());
  frame.GetBufferSp()->Configure(1600, 2);
  std::fill(frame.GetBufferSp()->GetMutableSamples().begin(),
            frame.GetBufferSp()->GetMutableSamples().end(), 0.1f);
  return frame;
}

// The monitor against a PulseAudio daemon of the test's own, with its null sink "tamsel_null".
class AudioMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Testing::PulseAudioServer::IsAvailable()) GTEST_SKIP() << "pulseaudio and pactl are needed";
    GstElementFactory* pulsesink = gst_element_factory_find("pulsesink");
    if (!pulsesink) GTEST_SKIP() << "pulsesink is needed";
    gst_object_unref(pulsesink);
    ASSERT_TRUE(_server.IsRunning());
    _monitor = CreateAudioMonitorUp(_server.Address().c_str());
  }
  void TearDown() override {
    // A helper that is still waiting for the server finishes once the server answers again.
    _server.Resume();
    for (std::thread& helper : _helpers) helper.join();
    _monitor.reset();
    if (_sink) gst_object_unref(_sink);
    if (_pipeline) gst_object_unref(_pipeline);
    // The log capture outlives every pipeline thread, those let go included.
    Testing::WaitUntil([] { return CountAudioMonitorPipelineThreadsForTesting() == 0; });
  }

  int CountLog(const std::string& text) {
    auto messages = _log.Messages();
    return static_cast<int>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.find(text) != std::string::npos;
    }));
  }
  // Every command posted so far has run: a flush is posted and its log line awaited.
  void RunCommands() {
    int flushes = CountLog("Tamsel::AudioMonitorImp::Flush: Pipeline flushed");
    _monitor->HandlePlaybackWillStart();
    ASSERT_TRUE(Testing::WaitUntil(
        [&] { return CountLog("Tamsel::AudioMonitorImp::Flush: Pipeline flushed") > flushes; }, 10000));
  }
  // Pushes a frame every 20 ms until `isDone` or `timeout`.
  bool PushUntil(const std::function<bool()>& isDone, std::chrono::seconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!isDone()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      _monitor->PushAudioFrame(MakeAudioFrame());
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool HasPipeline() {
    GstElement* pipeline = RefAudioMonitorGstPipelineQForTesting(*_monitor);
    if (pipeline) gst_object_unref(pipeline);
    return pipeline != nullptr;
  }
  // Runs `work` on a thread of its own and waits for it at most `timeout`; returns whether it
  // finished. One that did not is joined at the end of the test, once the server answers again;
  // what it uses must live until then.
  bool FinishesWithin(std::chrono::seconds timeout, std::function<void()> work) {
    auto isDoneSp = std::make_shared<std::atomic<bool>>(false);
    _helpers.emplace_back([work = std::move(work), isDoneSp] {
      work();
      *isDoneSp = true;
    });
    return Testing::WaitUntil([&] { return isDoneSp->load(); },
                              static_cast<int>(std::chrono::milliseconds(timeout).count()));
  }
  // Plays on the sink `uid` until audio reaches it, lets `killStream` end the stream under the
  // monitor while the device stays chosen, and judges what follows while the editor plays on.
  void JudgeAStreamThatDies(const std::string& uid, const std::function<void()>& killStream) {
    _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink(uid));
    RunCommands();
    WatchSink();
    ASSERT_TRUE(PushUntil([&] { return _samplesAtSink > 0; }));
    const char* errorText = "Tamsel::AudioMonitorImp::Error: ";
    const char* flushText = "Tamsel::AudioMonitorImp::Flush: Pipeline flushed";
    int flushesBefore = CountLog(flushText);
    killStream();

    // The monitor gives the stream up on its own, while the editor stops and starts now and then:
    // on its errors, or, when the sink keeps its own lock for good (a slow machine can bring that
    // out; see the test of a sink stuck in its own lock below), once a flush is not done in time.
    int pushes = 0;
    EXPECT_TRUE(PushUntil(
        [&] {
          if (++pushes % 10 == 0) {
            _monitor->HandlePlaybackDidStop();
            _monitor->HandlePlaybackWillStart();
          }
          return !HasPipeline();
        },
        30s));
    int errors = CountLog(errorText);
    EXPECT_GE(errors, 1);
    EXPECT_LE(errors, 10);
    // Nothing more comes of it.
    for (int i = 0; i < 20; ++i) {
      _monitor->PushAudioFrame(MakeAudioFrame());
      if (i % 10 == 0) _monitor->HandlePlaybackWillStart();
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(CountLog(errorText), errors);
    EXPECT_LE(CountLog(flushText) - flushesBefore, 10);
  }
  // Keeps `object`'s lock (the watched sink's or its pipeline's) while the sink's latency changes
  // and the editor plays on, stops and starts, and judges what follows. The GLib loop thread, which
  // the stream's pipelines share, must not wait for it, nor must a push; the monitor notices that
  // its pipeline does not get through its work, says so once and stops; its end is not held up.
  void JudgeALockKeptForGood(GstObject* object) {
    // Taking the bus takes the pipeline's lock.
    GstBus* bus = gst_element_get_bus(_pipeline);
    GST_OBJECT_LOCK(object);
    gst_bus_post(bus, gst_message_new_latency(GST_OBJECT(_sink)));
    gst_object_unref(bus);

    // What the loop thread has queued after the message still runs.
    auto hasLoopRunSp = std::make_shared<std::atomic<bool>>(false);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer flagVp) noexcept {
          **static_cast<std::shared_ptr<std::atomic<bool>>*>(flagVp) = true;
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<std::atomic<bool>>(hasLoopRunSp),
        [](gpointer flagVp) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(flagVp); });
    bool hasLoopRun = Testing::WaitUntil([&] { return hasLoopRunSp->load(); }, 10000);
    // Each step goes on only when the one before it has finished: the helpers use the monitor.
    auto isGivenUpSp = std::make_shared<std::atomic<bool>>(false);
    bool havePushesReturned = hasLoopRun && FinishesWithin(40s, [this, isGivenUpSp] {
      int pushes = 0;
      auto isPipelineGone = [&] {
        if (++pushes % 10 == 0) _monitor->HandlePlaybackWillStart();
        return !HasPipeline();
      };
      *isGivenUpSp = PushUntil(isPipelineGone, 30s);
      // Nothing more comes of it.
      for (int i = 0; i < 20; ++i) {
        _monitor->PushAudioFrame(MakeAudioFrame());
        if (i % 10 == 0) _monitor->HandlePlaybackWillStart();
        std::this_thread::sleep_for(20ms);
      }
    });
    bool hasMonitorEnded = havePushesReturned && FinishesWithin(10s, [this] { _monitor.reset(); });
    GST_OBJECT_UNLOCK(object);
    EXPECT_TRUE(hasLoopRun);
    EXPECT_TRUE(havePushesReturned);
    EXPECT_TRUE(*isGivenUpSp);
    const char* errorText = "Tamsel::AudioMonitorImp::Error: ";
    EXPECT_EQ(CountLog(std::string(errorText) + "The device does not answer; the monitor stops"), 1);
    EXPECT_EQ(CountLog(errorText), 1);
    EXPECT_TRUE(hasMonitorEnded);
  }
  // An error posted by the watched sink, as pulsesink posts one when its stream fails (the pipeline
  // sees it too), and the monitor's answer to it: the error's flush done, or the pipeline given up.
  void PostSinkErrorAndWait(const char* text) {
    std::string errorLine = std::string("Tamsel::AudioMonitorImp::Error: ") + text;
    const char* flushText = "Tamsel::AudioMonitorImp::Flush: Pipeline flushed";
    int errors = CountLog(errorLine);
    int flushes = CountLog(flushText);
    GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, text);
    gst_element_post_message(_sink, gst_message_new_error(GST_OBJECT(_sink), error, nullptr));
    g_error_free(error);
    ASSERT_TRUE(Testing::WaitUntil(
        [&] { return CountLog(errorLine) > errors && (CountLog(flushText) > flushes || !HasPipeline()); },
        10000));
  }
  // Takes the current pipeline and counts the samples that reach its sink from now on.
  void WatchSink() {
    if (_sink) gst_object_unref(_sink);
    if (_pipeline) gst_object_unref(_pipeline);
    _pipeline = RefAudioMonitorGstPipelineQForTesting(*_monitor);
    ASSERT_NE(_pipeline, nullptr);
    _sink = gst_bin_get_by_name(GST_BIN(_pipeline), "monitor-audioSink");
    ASSERT_NE(_sink, nullptr);
    GstPad* pad = gst_element_get_static_pad(_sink, "sink");
    _samplesAtSink = 0;
    _latestStampAtSink = 0;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &StaticCountAudioAtSink, this, nullptr);
    gst_object_unref(pad);
  }
  // The push stamped the buffer before it handed it over inside GStreamer, whose locks (and whose
  // reuse of a buffer's memory) the thread sanitizer does not see: its fields are read unwatched.
  __attribute__((no_sanitize("thread"))) static GstPadProbeReturn StaticCountAudioAtSink(
      GstPad*, GstPadProbeInfo* info, gpointer testVp) noexcept {
    auto* test = static_cast<AudioMonitorTest*>(testVp);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    test->_samplesAtSink += gst_buffer_get_size(buffer) / (2 * sizeof(float));
    test->_latestStampAtSink = GST_BUFFER_PTS(buffer);
    return GST_PAD_PROBE_OK;
  }

  // The log capture outlives every thread that may log.
  Testing::LogCapture _log;
  std::unique_ptr<GstreamerSupport> _gstreamerSupport = CreateGstreamerSupportUp();
  Testing::PulseAudioServer _server;
  std::unique_ptr<AudioMonitor> _monitor;
  std::vector<std::thread> _helpers;
  GstElement* _pipeline = nullptr;
  GstElement* _sink = nullptr;
  std::atomic<size_t> _samplesAtSink{0};
  std::atomic<GstClockTime> _latestStampAtSink{0};
};

TEST_F(AudioMonitorTest, PlaysOnTheChosenSinkThroughThePipelineAsLaidOut) {
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(50), MakeSink("tamsel_null"));
  RunCommands();
  WatchSink();
  EXPECT_TRUE(PushUntil([&] { return _samplesAtSink >= 9600; }));
  // A flush resets the running time below the sink's buffer time: the next stamps are small, never
  // a time that wrapped around below zero.
  RunCommands();
  size_t before = _samplesAtSink;
  EXPECT_TRUE(PushUntil([&] { return _samplesAtSink > before; }));
  EXPECT_LT(_latestStampAtSink, 10 * GST_SECOND);

  EXPECT_STREQ(GST_OBJECT_NAME(_pipeline), "monitor-pipeline");
  const char* names[] = {"monitor-audioSource", "monitor-audioSourceCaps", "monitor-audioQueue",
                         "monitor-audioVolume", "monitor-audioConvert", "monitor-audioSink"};
  for (const char* name : names) {
    GstElement* element = gst_bin_get_by_name(GST_BIN(_pipeline), name);
    EXPECT_NE(element, nullptr) << name;
    if (element) gst_object_unref(element);
  }
  GstElement* source = gst_bin_get_by_name(GST_BIN(_pipeline), "monitor-audioSource");
  guint64 maxBuffers = 0;
  gboolean block = TRUE;
  g_object_get(source, "max-buffers", &maxBuffers, "block", &block, nullptr);
  EXPECT_EQ(maxBuffers, 1u);
  EXPECT_FALSE(block);
  gst_object_unref(source);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(_pipeline), "monitor-audioSink");
  gchar* device = nullptr;
  g_object_get(sink, "device", &device, nullptr);
  EXPECT_STREQ(device, "tamsel_null");
  g_free(device);
  gst_object_unref(sink);
  GstElement* volume = gst_bin_get_by_name(GST_BIN(_pipeline), "monitor-audioVolume");
  gdouble gain = 0;
  g_object_get(volume, "volume", &gain, nullptr);
  EXPECT_NEAR(gain, 0.125, 1e-9);
  gst_object_unref(volume);
}

TEST_F(AudioMonitorTest, TheSameDeviceAgainKeepsItsPipeline) {
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_null"));
  RunCommands();
  GstElement* first = RefAudioMonitorGstPipelineQForTesting(*_monitor);
  ASSERT_NE(first, nullptr);
  AudioOutputDevice renamed = MakeSink("tamsel_null");
  renamed.name = "Another name";
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), renamed);
  RunCommands();
  GstElement* second = RefAudioMonitorGstPipelineQForTesting(*_monitor);
  EXPECT_EQ(first, second);
  gst_object_unref(first);
  if (second) gst_object_unref(second);

  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), std::nullopt);
  _monitor->HandlePlaybackWillStart();  // no pipeline: nothing to flush
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_null"));
  RunCommands();
  // Two flushes of the first pipeline, one of the new one, none in between.
  EXPECT_EQ(CountLog("Tamsel::AudioMonitorImp::Flush: Pipeline flushed"), 3);
}

TEST_F(AudioMonitorTest, VolumeMutesAtAQuarterAndBelow) {
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_null"));
  RunCommands();
  WatchSink();
  ASSERT_TRUE(PushUntil([&] { return _samplesAtSink > 0; }));

  _monitor->UpdateVolume(MakeConfigWithVolume(24));
  RunCommands();
  // Frames that were queued before the mute may still arrive; once settled, nothing more does.
  for (int i = 0; i < 10; ++i) _monitor->PushAudioFrame(MakeAudioFrame());
  RunCommands();
  size_t settled = _samplesAtSink;
  for (int i = 0; i < 10; ++i) _monitor->PushAudioFrame(MakeAudioFrame());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(_samplesAtSink, settled);

  _monitor->UpdateVolume(MakeConfigWithVolume(25));
  RunCommands();
  GstElement* volume = gst_bin_get_by_name(GST_BIN(_pipeline), "monitor-audioVolume");
  gdouble gain = 0;
  g_object_get(volume, "volume", &gain, nullptr);
  EXPECT_NEAR(gain, 0.015625, 1e-9);
  gst_object_unref(volume);
  EXPECT_TRUE(PushUntil([&] { return _samplesAtSink > settled; }));
}

TEST_F(AudioMonitorTest, AMissingDeviceGivesUpOnceAndAnotherDevicePlays) {
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_missing"));
  RunCommands();
  // The server refuses the stream once audio comes; the monitor then stops on its own.
  EXPECT_TRUE(PushUntil([&] {
    GstElement* pipeline = RefAudioMonitorGstPipelineQForTesting(*_monitor);
    if (pipeline) gst_object_unref(pipeline);
    return pipeline == nullptr;
  }));
  int errors = CountLog("Tamsel::AudioMonitorImp::Error: ");
  EXPECT_GE(errors, 1);
  // Frames are dropped from now on, and raise no further error.
  for (int i = 0; i < 20; ++i) _monitor->PushAudioFrame(MakeAudioFrame());

  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_null"));
  RunCommands();
  EXPECT_EQ(CountLog("Tamsel::AudioMonitorImp::Error: "), errors);
  WatchSink();
  EXPECT_TRUE(PushUntil([&] { return _samplesAtSink >= 9600; }));
}

TEST_F(AudioMonitorTest, CommandsStillQueuedAtDestructionAreDropped) {
  // The device command keeps the command thread busy while the monitor is destroyed.
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_null"));
  for (int i = 0; i < 200; ++i) _monitor->HandlePlaybackWillStart();
  _monitor.reset();
  EXPECT_LT(CountLog("Tamsel::AudioMonitorImp::Flush: Pipeline flushed"), 200);
}

// The server moves the streams of a sink that goes to another sink; with none left, it ends them.
TEST_F(AudioMonitorTest, AStreamWhoseSinkGoesWithNowhereToMoveIsGivenUp) {
  std::optional<std::string> modules = _server.PactlQ({"list", "short", "modules"});
  ASSERT_TRUE(modules);
  std::istringstream lines(*modules);
  std::string line, nullSinkModule;
  while (std::getline(lines, line)) {
    if (line.find("sink_name=tamsel_null") != std::string::npos) {
      nullSinkModule = line.substr(0, line.find('\t'));
    }
  }
  ASSERT_NE(nullSinkModule, "");
  JudgeAStreamThatDies("tamsel_null", [&] { ASSERT_TRUE(_server.UnloadModule(nullSinkModule)); });
}

TEST_F(AudioMonitorTest, AStreamWhoseServerEndsIsGivenUp) {
  JudgeAStreamThatDies("tamsel_null", [&] { _server.Stop(); });
}

// One failure of a stream often brings two or three errors (the sink's, then "streaming stopped"
// from the elements before it), and a stream can fail now and then over a long session. Only errors
// that follow each other with no audio taken by the sink in between bring the monitor nearer to
// giving the stream up.
TEST_F(AudioMonitorTest, OnlyErrorsInARowWithoutAudioInBetweenGiveTheStreamUp) {
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_null"));
  RunCommands();
  WatchSink();
  ASSERT_TRUE(PushUntil([&] { return _samplesAtSink > 0; }));
  const char* errorText = "The stream failed once";
  // Each error is answered with a flush, after which the sink plays again.
  for (int error = 1; error <= 6; ++error) {
    PostSinkErrorAndWait(errorText);
    ASSERT_TRUE(HasPipeline()) << "error " << error;
    size_t before = _samplesAtSink;
    ASSERT_TRUE(PushUntil([&] { return _samplesAtSink >= before + 9600; })) << "error " << error;
  }

  // Errors with no audio in between: three flushes, then the stream is given up.
  for (int error = 1; error <= 3; ++error) {
    PostSinkErrorAndWait(errorText);
    EXPECT_TRUE(HasPipeline()) << "error " << error << " in a row";
  }
  PostSinkErrorAndWait(errorText);
  EXPECT_TRUE(Testing::WaitUntil([&] { return !HasPipeline(); }, 10000));
  EXPECT_EQ(CountLog("Tamsel::AudioMonitorImp::Error: The stream keeps failing; the monitor stops"), 1);
  // The editor plays on; the monitor says nothing more.
  int lines = CountLog("Tamsel::AudioMonitorImp::");
  for (int i = 0; i < 20; ++i) {
    _monitor->PushAudioFrame(MakeAudioFrame());
    if (i % 10 == 0) _monitor->HandlePlaybackWillStart();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(CountLog("Tamsel::AudioMonitorImp::"), lines);
}

// The sound server stops answering while the monitor plays (its process is stopped; its socket stays
// open): pulsesink then waits for answers that do not come, in a cork, a flush or a state change.
TEST_F(AudioMonitorTest, AServerThatStopsAnsweringHoldsUpNoPushNoSwitchAndNotTheEnd) {
  ASSERT_NE(_server.LoadNullSink("tamsel_other", "Other"), "");
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_null"));
  RunCommands();
  WatchSink();
  ASSERT_TRUE(PushUntil([&] { return _samplesAtSink > 0; }));
  ASSERT_TRUE(_server.Pause());

  // The editor starts playing, which flushes; its clock thread pushes on.
  _monitor->HandlePlaybackWillStart();
  auto returnedPushesSp = std::make_shared<std::atomic<int>>(0);
  // Each step goes on only when the one before it has finished: the helpers use the monitor.
  ASSERT_TRUE(FinishesWithin(10s, [this, returnedPushesSp] {
    for (int i = 0; i < 50; ++i) {
      _monitor->PushAudioFrame(MakeAudioFrame());
      *returnedPushesSp += 1;
      std::this_thread::sleep_for(10ms);
    }
  })) << *returnedPushesSp << " of 50 pushes returned";

  // Another device, then none: both switches are done while the server is still silent.
  _monitor->HandlePlaybackDidStop();
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_other"));
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), std::nullopt);
  ASSERT_TRUE(FinishesWithin(10s, [this] {
    while (HasPipeline()) std::this_thread::sleep_for(10ms);
  }));

  ASSERT_TRUE(FinishesWithin(10s, [this] { _monitor.reset(); }));

  // Once the server answers again, the pipelines that were let go end, and their streams with them.
  ASSERT_TRUE(_server.Resume());
  EXPECT_TRUE(Testing::WaitUntil([] { return CountAudioMonitorPipelineThreadsForTesting() == 0; }));
  EXPECT_TRUE(Testing::WaitUntil([&] {
    std::optional<std::string> streams = _server.PactlQ({"list", "short", "sink-inputs"});
    return streams && streams->empty();
  }));
}

// pulsesink can keep its own object lock for good once its stream has died: it may post an error
// from a call that its base class makes under that lock, and posting takes the lock again. Every
// later call into the sink then waits for good, and no error reports the dead stream. Here the test
// holds the lock.
TEST_F(AudioMonitorTest, ASinkStuckInItsOwnLockIsGivenUpAndHoldsUpNeitherTheLoopThreadNorTheEnd) {
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_null"));
  RunCommands();
  WatchSink();
  ASSERT_TRUE(PushUntil([&] { return _samplesAtSink > 0; }));
  JudgeALockKeptForGood(GST_OBJECT(_sink));
}

// A state change of the pipeline that comes to such a sink (the pipeline plays on after a flush)
// waits for it while it holds the pipeline's own lock. Here the test holds that lock.
TEST_F(AudioMonitorTest, APipelineStuckInAStateChangeIsGivenUpAndHoldsUpNoPushAndNotTheEnd) {
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_null"));
  RunCommands();
  WatchSink();
  ASSERT_TRUE(PushUntil([&] { return _samplesAtSink > 0; }));
  JudgeALockKeptForGood(GST_OBJECT(_pipeline));
}

// The server stops answering before the monitor's first stream: the start waits for a connection.
TEST_F(AudioMonitorTest, AStartThatTheServerDoesNotAnswerDoesNotHoldUpTheEnd) {
  ASSERT_TRUE(_server.Pause());
  _monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_null"));
  // The pipeline exists once the start has begun.
  ASSERT_TRUE(FinishesWithin(10s, [this] {
    while (!HasPipeline()) std::this_thread::sleep_for(10ms);
  }));
  ASSERT_TRUE(FinishesWithin(20s, [this] { _monitor.reset(); }));
  ASSERT_TRUE(_server.Resume());
  EXPECT_TRUE(Testing::WaitUntil([] { return CountAudioMonitorPipelineThreadsForTesting() == 0; }));
  EXPECT_TRUE(Testing::WaitUntil([&] {
    std::optional<std::string> streams = _server.PactlQ({"list", "short", "sink-inputs"});
    return streams && streams->empty();
  }));
}

// How a monitor whose stream died as its sink was about to play again came through, as the exit
// code of the process that played it.
enum DyingStreamOutcome : int {
  kAsItShould = 0,
  kNoServer = 2,
  kNeverPlayed = 3,
  kNotGivenUp = 4,
  kSwitchOrEndHeldUp = 5,
};

// Runs `work` on a thread of its own and waits for it at most `timeout`; returns whether it
// finished. One that did not is left behind, and so is everything it uses: the process ends at
// once without destroying anything.
bool IsDoneWithin(std::chrono::seconds timeout, std::function<void()> work) {
  auto isDoneSp = std::make_shared<std::atomic<bool>>(false);
  std::thread([work = std::move(work), isDoneSp] {
    work();
    *isDoneSp = true;
  }).detach();
  return Testing::WaitUntil([&] { return isDoneSp->load(); },
                            static_cast<int>(std::chrono::milliseconds(timeout).count()));
}

// Plays until audio reaches the sink, flushes (the sink waits for audio to preroll again), ends
// the server and plays on. As the first buffer comes, the sink's base class starts the stream
// under the sink's object lock; pulsesink finds the stream dead and posts an error from there, so
// it keeps that lock for good, and with it the lock of the PulseAudio main loop that all its
// instances in the process share. The monitor must still give the pipeline up, and a switch to
// another device and the monitor's end must not wait for a pulsesink. Leaves the process with the
// outcome.
[[noreturn]] void PlayAStreamThatDiesAsItsSinkIsAboutToPlayAgain() {
  auto gstreamerSupport = CreateGstreamerSupportUp();
  Testing::PulseAudioServer server;
  if (!server.IsRunning()) std::_Exit(kNoServer);
  std::unique_ptr<AudioMonitor> monitor = CreateAudioMonitorUp(server.Address().c_str());
  monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_null"));
  auto buffersAtSinkSp = std::make_shared<std::atomic<int>>(0);
  bool hasPlayed = IsDoneWithin(20s, [&] {
    GstElement* pipeline = nullptr;
    while (!(pipeline = RefAudioMonitorGstPipelineQForTesting(*monitor))) {
      std::this_thread::sleep_for(10ms);
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "monitor-audioSink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer countVp) noexcept {
          **static_cast<std::shared_ptr<std::atomic<int>>*>(countVp) += 1;
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<std::atomic<int>>(buffersAtSinkSp),
        [](gpointer countVp) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(countVp); });
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    while (*buffersAtSinkSp == 0) {
      monitor->PushAudioFrame(MakeAudioFrame());
      std::this_thread::sleep_for(20ms);
    }
  });
  if (!hasPlayed) std::_Exit(kNeverPlayed);
  monitor->HandlePlaybackWillStart();
  std::this_thread::sleep_for(300ms);
  server.Stop();

  // The editor plays on, and stops and starts now and then.
  bool isGivenUp = IsDoneWithin(30s, [&] {
    for (int pushes = 1;; ++pushes) {
      GstElement* pipeline = RefAudioMonitorGstPipelineQForTesting(*monitor);
      if (!pipeline) break;
      gst_object_unref(pipeline);
      monitor->PushAudioFrame(MakeAudioFrame());
      if (pushes % 10 == 0) monitor->HandlePlaybackWillStart();
      std::this_thread::sleep_for(20ms);
    }
  });
  if (!isGivenUp) std::_Exit(kNotGivenUp);
  bool hasEnded = IsDoneWithin(30s, [&] {
    monitor->SetAudioOutputDeviceQ(MakeConfigWithVolume(100), MakeSink("tamsel_other"));
    monitor.reset();
  });
  std::_Exit(hasEnded ? kAsItShould : kSwitchOrEndHeldUp);
}

// What pulsesink keeps for good is never given back: the stream plays in a process of its own.
TEST(AudioMonitorDeathTest, AStreamThatDiesAsItsSinkIsAboutToPlayAgainHoldsUpNeitherASwitchNorTheEnd) {
  if (!Testing::PulseAudioServer::IsAvailable()) GTEST_SKIP() << "pulseaudio and pactl are needed";
  {
    auto gstreamerSupport = CreateGstreamerSupportUp();
    GstElementFactory* pulsesink = gst_element_factory_find("pulsesink");
    if (!pulsesink) GTEST_SKIP() << "pulsesink is needed";
    gst_object_unref(pulsesink);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PlayAStreamThatDiesAsItsSinkIsAboutToPlayAgain(), ::testing::ExitedWithCode(kAsItShould),
              "");
}

}  // namespace
}  // namespace Tamsel
