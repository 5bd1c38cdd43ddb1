#include "06-Common/Streamer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Settings/GstreamerSupport.h"
#include "06-Common/StreamerTestFrames.h"
#include "StreamService/StreamUrlFetcher.h"
#include "Support/ChildProcess.h"
#include "Support/FreePort.h"
#include "Support/LogCapture.h"
#include "Support/MediaReceiver.h"
#include "Support/NginxRtmpServer.h"
#include "Support/StreamJudgements.h"
#include "Support/WhipTestEndpoint.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;
using Testing::MediaReceiver;
using Testing::MediaStats;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Progress = StreamingStartupProgress;

// Records what the streamer reports, from whichever thread.
class RecordingDelegate : public StreamerDelegate {
 public:
  struct Report {
    int64_t startId;
    int kind;  // the progress value, or -1 for a failed start
    friend bool operator==(const Report&, const Report&) = default;
  };

  void Streamer_HandleStreamingStartupProgress(int64_t startId, StreamingStartupProgress progress) override {
    Report report{startId, static_cast<int>(progress)};
    Add([&] { _reports.push_back(report); });
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _heldAtQ != report; });
  }
  void Streamer_HandleStreamingStartupFailed(int64_t startId) override {
    Add([&] { _reports.push_back({startId, -1}); });
  }
  void Streamer_HandleError(std::string message) override {
    Add([&] { _errors.push_back(std::move(message)); });
  }

  std::vector<Report> Reports() {
    std::lock_guard lock(_mutex);
    return _reports;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(_mutex);
    return _errors;
  }
  bool WaitForReport(Report report, std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] {
      return std::find(_reports.begin(), _reports.end(), report) != _reports.end();
    });
  }
  bool WaitForError(std::chrono::milliseconds timeout, size_t count = 1) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _errors.size() >= count; });
  }
  // The streamer's thread that reports `report` waits inside the report until Release.
  void HoldAt(Report report) {
    std::lock_guard lock(_mutex);
    _heldAtQ = report;
  }
  void Release() { Add([&] { _heldAtQ.reset(); }); }

 private:
  void Add(const std::function<void()>& add) {
    std::lock_guard lock(_mutex);
    add();
    _changed.notify_all();
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Report> _reports;
  std::vector<std::string> _errors;
  std::optional<Report> _heldAtQ;
};

// A stream-key service that answers when the test says so, on a thread of its own as the main
// queue would.
class ScriptedFetcher : public StreamUrlFetcher {
 public:
  struct Lookup {
    std::string key, protocol, region;
    int latencyMs;
    bool tenBit;
  };

  ~ScriptedFetcher() override {
    for (std::thread& thread : _answerThreads) thread.join();
  }

  void Run(std::string streamKey, std::string protocol, int latencyMs, std::string region, bool tenBit,
           Callback callback) override {
    std::lock_guard lock(_mutex);
    _lookups.push_back({streamKey, protocol, region, latencyMs, tenBit});
    _callbacks.push_back(std::move(callback));
    _changed.notify_all();
  }

  std::vector<Lookup> Lookups() {
    std::lock_guard lock(_mutex);
    return _lookups;
  }
  bool WaitForLookups(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _lookups.size() >= count; });
  }
  // Answers lookup `index` (0-based) and waits until the answer has been handled.
  void Answer(size_t index, std::optional<std::string> streamUrlQ) {
    Callback callback;
    {
      std::lock_guard lock(_mutex);
      callback = _callbacks.at(index);
    }
    Result result;
    result.ok = streamUrlQ.has_value();
    result.streamUrlQ = streamUrlQ;
    result.failureKind = streamUrlQ ? FailureKind::Other : FailureKind::Rejected;
    std::thread answer([callback, result] { callback(result); });
    answer.join();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Lookup> _lookups;
  std::vector<Callback> _callbacks;
  std::vector<std::thread> _answerThreads;
};

Config MakeConfig(std::string streamKey, int videoBitrate = 2500) {
  Config config;
  config.streamKey = std::move(streamKey);
  config.videoBitrate = videoBitrate;
  config.audioBitrate = 160;
  config.volume = 100;
  return config;
}

// Pushes numbered frames with their audio at a steady rate, as the muxer's merge thread does.
class FramePusher {
 public:
  FramePusher(Streamer& streamer, double fps) : _streamer(streamer), _fps(fps) {
    // The machine is judged by the pace of the stream's encoder as well.
    if (GstPipeline* pipeline = RefStreamerGstPipelineQForTesting(streamer)) {
      if (GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "streamer-videoEncoder")) {
        _lateness.WatchEncoder(encoder);
        gst_object_unref(encoder);
      }
      gst_object_unref(pipeline);
    }
  }
  ~FramePusher() { StopInBackground(); }

  // One grid across calls, as the merge thread keeps: a later batch goes on where the last one
  // stopped instead of pushing its first frame at once.
  void Push(int count) {
    if (!_gridStart) _gridStart = std::chrono::steady_clock::now();
    for (int i = 0; i < count && !_stop.load(); ++i) {
      auto due = *_gridStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(_pushed.load() / _fps));
      std::this_thread::sleep_until(due);
      _lateness.Note(std::chrono::steady_clock::now() - due);
      PushOne();
    }
  }
  // How far behind its grid a picture was pushed, at worst. Read after the pushing ends.
  const Testing::PusherLateness& Lateness() const { return _lateness; }
  void PushInBackground() {
    _thread = std::thread([this] {
      while (!_stop.load()) Push(30);
    });
  }
  void StopInBackground() {
    _stop.store(true);
    if (_thread.joinable()) _thread.join();
  }
  int Pushed() const { return _pushed.load(); }

 private:
  void PushOne() {
    int64_t n = _pushed.load();
    int samples = Testing::AudioSamplesOfFrame(n, _fps);
    VideoFrame video = Testing::MakeNumberedVideoFrame(static_cast<uint32_t>(n));
    AudioFrame audio = Testing::MakeToneAudioFrame(samples, _samples);
    _streamer.PushFrame(video, audio);
    RecycleVideoFrame(std::move(video));
    audio.RecycleBufferIfLastUser();
    _samples += samples;
    ++_pushed;
  }

  Streamer& _streamer;
  double _fps;
  std::optional<std::chrono::steady_clock::time_point> _gridStart;
  Testing::PusherLateness _lateness;
  std::atomic<int> _pushed{0};
  int64_t _samples = 0;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

bool WaitForNoPipeline(Streamer& streamer, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    GstPipeline* pipeline = RefStreamerGstPipelineQForTesting(streamer);
    if (!pipeline) return true;
    gst_object_unref(pipeline);
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class StreamerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sGstreamerSupport = CreateGstreamerSupportUp().release(); }
  static void TearDownTestSuite() {
    delete sGstreamerSupport;
    sGstreamerSupport = nullptr;
  }

  void MakeStreamer() {
    auto fetcher = std::make_unique<ScriptedFetcher>();
    _fetcher = fetcher.get();
    _streamer = CreateStreamerUp(&_delegate, std::move(fetcher));
  }

  // Checks a recorded stream against what was pushed: pictures, and audio on the same time base.
  static void ExpectStreamArrived(const MediaStats& stats, int pushed) {
    EXPECT_EQ(stats.videoProfile, "high");
    ASSERT_FALSE(stats.pictureIds.empty());
    ASSERT_NE(stats.firstVideoPts, GST_CLOCK_TIME_NONE);
    ASSERT_NE(stats.firstAudioPts, GST_CLOCK_TIME_NONE);
    // The first second is left out: a live sink drops what comes before its peer has answered.
    int arrived = static_cast<int>(std::count_if(stats.pictureIds.begin(), stats.pictureIds.end(),
                                                 [&](uint32_t id) { return id >= 30 && int(id) < pushed; }));
    EXPECT_GE(arrived, (pushed - 30) * 95 / 100)
        << stats.decodedPictures << " decoded, " << stats.pictureIds.size() << " distinct";
    // The audio starts with the stream's first picture, also when the first pictures did not
    // arrive, and ends with the pictures.
    Testing::ExpectAudioStartsWithThePictures(stats);
    Testing::ExpectAudioEndsWithThePictures(stats);
  }

  // The encoder holds its rate over time, not in every second: within its buffer (600 ms of the
  // rate) it spends what one stretch saved in the next, after a key frame or a run of cheap
  // pictures. Over `window` the stream carries at most the rate plus that buffer, and the rate
  // less a fifth is the least a stream of this picture gets.
  static void ExpectKbpsHeld(double kbps, double target, double windowSeconds) {
    constexpr double kEncoderBufferSeconds = 0.6;
    EXPECT_GT(kbps, target * 0.8);
    EXPECT_LT(kbps, target * (1 + kEncoderBufferSeconds / windowSeconds));
  }

  // The first half of the pictures went out at 2500 kbit/s, the second at 1000. Each is judged
  // over two seconds of its own: from the second second (the rate control settles) to the change,
  // and from a little after the change (what the encoder held when it came) to just before the
  // end (the last pictures are still in flight at the stop).
  static void ExpectBitrateChange(const MediaStats& stats, int pushed) {
    ASSERT_FALSE(stats.pictureIds.empty());
    // Where the change came, counted from the first picture that arrived (the first ones may not).
    const int firstId = int(*stats.pictureIds.begin());
    ASSERT_LT(firstId, 30);
    GstClockTime change = stats.firstVideoPts + gst_util_uint64_scale(pushed / 2 - firstId, GST_SECOND, 30);
    ASSERT_GE(change, stats.firstVideoPts + 2 * GST_SECOND);
    ExpectKbpsHeld(stats.VideoKbps(change - 2 * GST_SECOND, change), 2500, 2.0);
    GstClockTime after = change + 700 * GST_MSECOND;
    ExpectKbpsHeld(stats.VideoKbps(after, after + 2 * GST_SECOND), 1000, 2.0);
  }

  // Makes a streamer and starts it to the SRT listener on `port`: the pipeline once it plays,
  // with one more reference (the caller unrefs it), or null.
  GstPipeline* StartSrtStreamAndRefPipeline(int port) {
    MakeStreamer();
    _streamer->Start(MakeConfig("srt://127.0.0.1:" + std::to_string(port)), 30.0);
    EXPECT_TRUE(_delegate.WaitForReport({1, int(Progress::ReadyToReceiveFrames)}, 10s));
    return RefStreamerGstPipelineQForTesting(*_streamer);
  }

  // Stops the streamer and waits for its pipeline to go.
  void StopStream() {
    _streamer->Stop();
    ASSERT_TRUE(WaitForNoPipeline(*_streamer, 10s));
  }

  // Judges a stream of `pushed` pictures whose bitrate went down halfway.
  // What arrives in real time is judged only when the pusher itself kept its grid; the recording
  // of the pipeline fed without real time (the pipeline's tests) is judged on any machine.
  void ExpectArrivalAndBitrateChange(const MediaStats& stats, int pushed, const FramePusher& pusher) {
    EXPECT_THAT(_delegate.Errors(), IsEmpty());
    EXPECT_EQ(stats.videoProfile, "high");
    if (!pusher.Lateness().KeptUp()) GTEST_SKIP() << pusher.Lateness().Describe();
    ExpectStreamArrived(stats, pushed);
    ExpectBitrateChange(stats, pushed);
  }

  static GstreamerSupport* sGstreamerSupport;
  RecordingDelegate _delegate;
  ScriptedFetcher* _fetcher = nullptr;
  std::unique_ptr<Streamer> _streamer;
};

GstreamerSupport* StreamerTest::sGstreamerSupport = nullptr;

// --- commands, ids and the stream-key lookup -----------------------------------------------------

TEST_F(StreamerTest, StartIdsAndStatuses) {
  MakeStreamer();
  EXPECT_EQ(_streamer->Start(MakeConfig("plainkey1"), 30.0), std::make_pair(int64_t{1}, StreamingStatus::StartingUp));
  EXPECT_EQ(_streamer->Start(MakeConfig("plainkey2"), 30.0), std::make_pair(int64_t{2}, StreamingStatus::StartingUp));
  EXPECT_EQ(_streamer->Stop(), StreamingStatus::NotStreaming);
  // Without a pipeline a frame goes nowhere.
  _streamer->PushFrame(Testing::MakeNumberedVideoFrame(0), Testing::MakeToneAudioFrame(1600, 0));
  EXPECT_EQ(RefStreamerGstPipelineQForTesting(*_streamer), nullptr);
}

TEST_F(StreamerTest, LookupHoldsLaterCommandsUntilAnswered) {
  MakeStreamer();
  _streamer->Start(MakeConfig("plainkey1"), 30.0);
  ASSERT_TRUE(_fetcher->WaitForLookups(1, 5s));
  auto lookup = _fetcher->Lookups().at(0);
  EXPECT_EQ(lookup.key, "plainkey1");
  EXPECT_EQ(lookup.protocol, "whip");
  EXPECT_EQ(lookup.region, "auto");
  EXPECT_EQ(lookup.latencyMs, 0);
  EXPECT_FALSE(lookup.tenBit);

  _streamer->Stop();
  _streamer->UpdateFps(25.0);
  _streamer->Start(MakeConfig("plainkey2"), 30.0);
  EXPECT_FALSE(_fetcher->WaitForLookups(2, 300ms)) << "a command ran during the lookup";

  // The first start was stopped: its answer starts nothing and reports nothing. Then the held
  // commands run in order, and the second start looks up its own key.
  _fetcher->Answer(0, "srt://127.0.0.1:9?streamid=x");
  ASSERT_TRUE(_fetcher->WaitForLookups(2, 5s));
  EXPECT_EQ(_fetcher->Lookups().at(1).key, "plainkey2");
  EXPECT_EQ(RefStreamerGstPipelineQForTesting(*_streamer), nullptr);

  _fetcher->Answer(1, std::nullopt);
  EXPECT_TRUE(_delegate.WaitForReport({2, -1}, 5s));
  EXPECT_THAT(_delegate.Reports(), ElementsAre(RecordingDelegate::Report{2, -1}));
  EXPECT_EQ(RefStreamerGstPipelineQForTesting(*_streamer), nullptr);
}

TEST_F(StreamerTest, RefusedDestinationFailsTheStartWithAClearError) {
  const struct {
    const char* url;
    const char* reason;
  } cases[] = {
      // Would make the sink listen on this machine for anyone.
      {"srt://127.0.0.1:9000?streamid=secret-stream-id&mode=listener", "caller"},
      // Neither RTMP nor anything else the pipeline can send to.
      {"ftp://127.0.0.1:21/secret-stream-id", "must begin with srt://, rtmp://"},
  };
  MakeStreamer();
  size_t errorCount = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Testing::LogCapture log;
    const int64_t startId = _streamer->Start(MakeConfig(c.url), 30.0).first;
    ASSERT_TRUE(_delegate.WaitForReport({startId, -1}, 5s));
    ASSERT_TRUE(_delegate.WaitForError(5s, ++errorCount));
    EXPECT_THAT(_delegate.Errors().back(), HasSubstr(c.reason));
    EXPECT_FALSE(log.Contains("secret-stream-id"));
    EXPECT_EQ(RefStreamerGstPipelineQForTesting(*_streamer), nullptr);
    // The failed start is all that was reported for it: never ready, never connected.
    const std::vector<RecordingDelegate::Report> reports = _delegate.Reports();
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                            [&](const RecordingDelegate::Report& r) { return r.startId == startId; }),
              1);
    _streamer->Stop();
  }
}

// --- SRT ---------------------------------------------------------------------------------------

TEST_F(StreamerTest, StreamsOverSrtAndChangesBitrateWhileLive) {
  MakeStreamer();
  int port = Testing::PickFreeLoopbackPort(true);
  Testing::SrtListener listener(port, "good-stream-id");
  std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?streamid=good-stream-id";
  _streamer->Start(MakeConfig(url, 2500), 30.0);
  ASSERT_TRUE(_delegate.WaitForReport({1, int(Progress::ReadyToReceiveFrames)}, 10s));

  constexpr int kPictures = 180;
  FramePusher pusher(*_streamer, 30.0);
  pusher.Push(kPictures / 2);
  EXPECT_TRUE(_delegate.WaitForReport({1, int(Progress::Connected)}, 10s));
  _streamer->UpdateBitrates(MakeConfig(url, 1000), true, false);
  pusher.Push(kPictures / 2);
  // The tail through encoder, mux, network and the receiver's latency.
  EXPECT_TRUE(listener.WaitUntilQuiet(std::chrono::milliseconds(Testing::SrtListener::kLatencyMs + 300), 10s));
  ASSERT_NO_FATAL_FAILURE(StopStream());
  listener.Stop();

  MediaStats stats = MediaReceiver::DecodeFile(listener.RecordingPath(), MediaReceiver::Container::MpegTs);
  ExpectArrivalAndBitrateChange(stats, kPictures, pusher);
}

// What a push hands to the pipeline's video source, seen on the source's own thread.
struct SourceRecord {
  std::mutex mutex;
  std::condition_variable seen;
  const void* pictureBytes = nullptr;
  int policy = -1;
};

// A push copied 8 MB into the pipeline's memory, which held the merge thread a millisecond and,
// on a busy machine, was cut short by other threads for many more; and the source's thread, which
// the push woke, took the pusher's CPU in the middle of the push to convert the picture. The
// picture now goes in as it is, back to its pool once the pipeline lets go of it, and the source
// threads wait for the pusher.
TEST_F(StreamerTest, APushHandsThePictureItselfToSourcesThatWaitForThePusher) {
  int port = Testing::PickFreeLoopbackPort(true);
  Testing::SrtListener listener(port);
  GstPipeline* pipeline = StartSrtStreamAndRefPipeline(port);
  ASSERT_NE(pipeline, nullptr);
  // Shared with the probes, which may outlive a test that failed.
  auto video = std::make_shared<SourceRecord>(), audio = std::make_shared<SourceRecord>();
  for (auto [name, record] : {std::pair{"streamer-videoSource", video}, std::pair{"streamer-audioSource", audio}}) {
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), name);
    ASSERT_NE(source, nullptr) << name;
    GstPad* pad = gst_element_get_static_pad(source, "src");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer recordVp) {
          SourceRecord* record = static_cast<std::shared_ptr<SourceRecord>*>(recordVp)->get();
          GstMapInfo map;
          if (gst_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), &map, GST_MAP_READ)) {
            std::lock_guard lock(record->mutex);
            record->pictureBytes = map.data;
            record->policy = sched_getscheduler(0);
            gst_buffer_unmap(GST_PAD_PROBE_INFO_BUFFER(info), &map);
          }
          record->seen.notify_all();
          return GST_PAD_PROBE_REMOVE;
        },
        new std::shared_ptr<SourceRecord>(record),
        [](gpointer recordVp) { delete static_cast<std::shared_ptr<SourceRecord>*>(recordVp); });
    gst_object_unref(pad);
    gst_object_unref(source);
  }
  gst_object_unref(pipeline);

  VideoFrame frame = Testing::MakeNumberedVideoFrame(1);
  const std::weak_ptr<VideoFrameBuffer> picture = frame.GetBufferedVideoFrame().GetBufferSp();
  const void* pictureBytes = frame.GetBufferedVideoFrame().GetBuffer().GetBytes();
  AudioFrame sound = Testing::MakeToneAudioFrame(1600, 0);
  _streamer->PushFrame(frame, sound);
  // As the merge thread does after the push.
  RecycleVideoFrame(std::move(frame));
  sound.RecycleBufferIfLastUser();
  for (SourceRecord* record : {video.get(), audio.get()}) {
    std::unique_lock lock(record->mutex);
    ASSERT_TRUE(record->seen.wait_for(lock, 10s, [&] { return record->pictureBytes != nullptr; }));
    EXPECT_EQ(record->policy, SCHED_BATCH);
  }
  {
    std::lock_guard lock(video->mutex);
    EXPECT_EQ(video->pictureBytes, pictureBytes);
  }
  // Once converted, the picture goes back to its pool: kept alive there, with no use counted.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto isPooled = [&] {
    VideoFrameBufferSp buffer = picture.lock();
    if (!buffer) return false;
    std::lock_guard lock(buffer->GetUseCountMutex());
    return buffer->UseCountMutexLocked_GetUseCount() == 0;
  };
  while (!isPooled() && !picture.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(isPooled()) << (picture.expired() ? "the picture was freed instead of pooled" : "still in use");
  ASSERT_NO_FATAL_FAILURE(StopStream());
}

TEST_F(StreamerTest, SrtStreamIdRefusedByTheListenerIsAnError) {
  MakeStreamer();
  Testing::LogCapture log;
  int port = Testing::PickFreeLoopbackPort(true);
  Testing::SrtListener listener(port, "the-right-id");
  _streamer->Start(MakeConfig("srt://127.0.0.1:" + std::to_string(port) + "?streamid=wrong-secret-id"), 30.0);
  FramePusher pusher(*_streamer, 30.0);
  pusher.PushInBackground();
  ASSERT_TRUE(_delegate.WaitForError(10s));
  pusher.StopInBackground();
  EXPECT_GE(listener.RejectedCallerCount(), 1);
  for (const auto& report : _delegate.Reports()) EXPECT_NE(report.kind, int(Progress::Connected));
  EXPECT_FALSE(log.Contains("wrong-secret-id"));
  for (const std::string& error : _delegate.Errors()) EXPECT_THAT(error, Not(HasSubstr("wrong-secret-id")));
  _streamer->Stop();
  EXPECT_TRUE(WaitForNoPipeline(*_streamer, 10s));
}

TEST_F(StreamerTest, SrtReceiverKilledMidStreamReachesTheDelegateAndStopReturns) {
  if (!Testing::IsProgramAvailable("srt-live-transmit")) GTEST_SKIP() << "srt-live-transmit (srt-tools) is not installed";
  MakeStreamer();
  int port = Testing::PickFreeLoopbackPort(true);
  Testing::ChildProcess receiver(
      {"srt-live-transmit", "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener", "file://con"});
  _streamer->Start(MakeConfig("srt://127.0.0.1:" + std::to_string(port)), 30.0);
  ASSERT_TRUE(_delegate.WaitForReport({1, int(Progress::ReadyToReceiveFrames)}, 10s));
  FramePusher pusher(*_streamer, 30.0);
  pusher.PushInBackground();
  ASSERT_TRUE(_delegate.WaitForReport({1, int(Progress::Connected)}, 10s));

  receiver.Kill();
  EXPECT_TRUE(_delegate.WaitForError(10s)) << "no error within 10 s of the receiver's end";
  // Pushing goes on meanwhile: a failed pipeline never blocks its caller. One push of a picture can
  // take long on a busy machine, so the next is waited for rather than expected within a set time.
  int pushed = pusher.Pushed();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pusher.Pushed() <= pushed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GT(pusher.Pushed(), pushed) << "pushing stopped after the pipeline failed";
  _streamer->Stop();
  EXPECT_TRUE(WaitForNoPipeline(*_streamer, 10s));
  pusher.StopInBackground();
}

TEST_F(StreamerTest, SrtBusWarningRules) {
  int port = Testing::PickFreeLoopbackPort(true);
  Testing::SrtListener listener(port);
  GstPipeline* pipeline = StartSrtStreamAndRefPipeline(port);
  ASSERT_NE(pipeline, nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "streamer-sink");
  GstElement* mux = gst_bin_get_by_name(GST_BIN(pipeline), "streamer-mux");
  auto postWarning = [](GstElement* source, const char* text) {
    GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, text);
    gst_element_post_message(source, gst_message_new_warning(GST_OBJECT(source), error, nullptr));
    g_error_free(error);
  };
  postWarning(sink, "Connection was broken. Trying to reconnect.");  // not the exact text
  postWarning(mux, "Connection was broken. Trying to reconnect");    // not the sink
  EXPECT_FALSE(_delegate.WaitForError(500ms));
  postWarning(sink, "Connection was broken. Trying to reconnect");
  ASSERT_TRUE(_delegate.WaitForError(5s));
  EXPECT_THAT(_delegate.Errors(), ElementsAre("SRT connection broken"));
  gst_object_unref(mux);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  _streamer->Stop();
}

// --- RTMP --------------------------------------------------------------------------------------

TEST_F(StreamerTest, StreamsOverRtmpAndChangesBitrateWhileLive) {
  if (!Testing::NginxRtmpServer::IsAvailable()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
  Testing::NginxRtmpServer server;
  MakeStreamer();
  std::string url = server.LiveUrl("rtmpkey");
  _streamer->Start(MakeConfig(url, 2500), 30.0);
  ASSERT_TRUE(_delegate.WaitForReport({1, int(Progress::ReadyAndConnected)}, 10s));

  constexpr int kPictures = 180;
  FramePusher pusher(*_streamer, 30.0);
  pusher.Push(kPictures / 2);
  _streamer->UpdateBitrates(MakeConfig(url, 1000), true, false);
  pusher.Push(kPictures / 2);
  std::this_thread::sleep_for(1s);
  ASSERT_NO_FATAL_FAILURE(StopStream());

  MediaStats stats = MediaReceiver::DecodeFile(server.RecordedFilePath("rtmpkey"), MediaReceiver::Container::Flv);
  ExpectArrivalAndBitrateChange(stats, kPictures, pusher);
}

TEST_F(StreamerTest, RtmpPublishRefusedIsAnError) {
  if (!Testing::NginxRtmpServer::IsAvailable()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
  Testing::NginxRtmpServer server;
  MakeStreamer();
  Testing::LogCapture log;
  _streamer->Start(MakeConfig(server.DeniedUrl("refused-secret-key")), 30.0);
  FramePusher pusher(*_streamer, 30.0);
  pusher.PushInBackground();
  ASSERT_TRUE(_delegate.WaitForError(10s));
  pusher.StopInBackground();
  EXPECT_FALSE(log.Contains("refused-secret-key"));
  _streamer->Stop();
  EXPECT_TRUE(WaitForNoPipeline(*_streamer, 10s));
}

TEST_F(StreamerTest, RtmpServerKilledMidStreamReachesTheDelegateAndStopReturns) {
  if (!Testing::NginxRtmpServer::IsAvailable()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
  Testing::NginxRtmpServer server;
  MakeStreamer();
  _streamer->Start(MakeConfig(server.LiveUrl("killedkey")), 30.0);
  ASSERT_TRUE(_delegate.WaitForReport({1, int(Progress::ReadyAndConnected)}, 10s));
  FramePusher pusher(*_streamer, 30.0);
  pusher.PushInBackground();
  std::this_thread::sleep_for(1s);
  server.Kill();
  EXPECT_TRUE(_delegate.WaitForError(10s)) << "no error within 10 s of the server's end";
  _streamer->Stop();
  EXPECT_TRUE(WaitForNoPipeline(*_streamer, 10s));
  pusher.StopInBackground();
}

// --- WHIP ------------------------------------------------------------------------------------------

using Testing::WhipTestEndpoint;

// Stands for the token a service puts in its stream URLs.
constexpr const char* kWhipPath = "/whip/publish/secret-token-9c1e";

// Bytes per second of a stream at the endpoint over `window`, read from its RTP byte count.
double MeasureRate(const WhipTestEndpoint& endpoint,
                   const std::function<int64_t(const WhipTestEndpoint::Session&)>& bytes,
                   std::chrono::milliseconds window) {
  auto read = [&] {
    auto stats = endpoint.GetStats();
    return stats.sessions.empty() ? int64_t{0} : bytes(stats.sessions[0]);
  };
  int64_t before = read();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  int64_t after = read();
  return static_cast<double>(after - before) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(StreamerTest, StreamsOverWhipAndTakesBitrateChangesLive) {
  WhipTestEndpoint endpoint;
  MakeStreamer();
  Config config = MakeConfig(endpoint.Url(kWhipPath));
  auto [id, status] = _streamer->Start(config, 30.0);
  ASSERT_TRUE(_delegate.WaitForReport({id, int(Progress::ReadyToReceiveFrames)}, 60s));
  FramePusher pusher(*_streamer, 30.0);
  pusher.PushInBackground();
  // Confirmed once the WebRTC connection is up, not when the pipeline merely plays.
  ASSERT_TRUE(_delegate.WaitForReport({id, int(Progress::Connected)}, 60s));

  auto stats = endpoint.WaitFor(
      [](const WhipTestEndpoint::Stats& s) {
        return !s.sessions.empty() && !s.sessions[0].video.empty() && s.sessions[0].video[0].pictures >= 60 &&
               s.sessions[0].audioSeconds >= 1.0;
      },
      60s);
  ASSERT_EQ(stats.sessions.size(), 1u);
  ASSERT_EQ(stats.sessions[0].video.size(), 1u);
  EXPECT_EQ(stats.sessions[0].video[0].width, 1920);
  EXPECT_EQ(stats.sessions[0].video[0].height, 1080);
  EXPECT_GE(stats.sessions[0].video[0].pictures, 60);

  // Opus takes a new bitrate while it plays.
  auto audioBytes = [](const WhipTestEndpoint::Session& s) { return s.audioRtpBytes; };
  double before = MeasureRate(endpoint, audioBytes, 2s);
  config.audioBitrate = 32;
  _streamer->UpdateBitrates(config, false, true);
  std::this_thread::sleep_for(1s);
  double after = MeasureRate(endpoint, audioBytes, 2s);
  ASSERT_GT(before, 0);
  EXPECT_LT(after, before / 2) << before << " B/s before, " << after << " B/s after";

  int picturesBeforeStop = endpoint.GetStats().sessions[0].video[0].pictures;
  EXPECT_GT(picturesBeforeStop, stats.sessions[0].video[0].pictures) << "pictures kept coming";
  _streamer->Stop();
  ASSERT_TRUE(WaitForNoPipeline(*_streamer, 30s));
  pusher.StopInBackground();
  EXPECT_EQ(endpoint.GetStats().deletesReceived, 1) << "the stop ends the session at the endpoint";
  EXPECT_THAT(_delegate.Errors(), IsEmpty());
}

// What a WHIP receiver at its defaults makes of the stream, from its recording: the sound starts
// with the first picture, its timestamps never go back, and it lasts as long as the pictures. (The
// stream's first seconds go to the WHIP exchange and the handshake; what was made meanwhile must
// not reach the receiver late, in one burst, where the sound would run ahead of the pictures.)
TEST_F(StreamerTest, WhipStreamKeepsItsSoundWithThePicturesFromTheFirstOne) {
  char folderTemplate[] = "/tmp/tamsel-whip-recording-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::string folder = folderTemplate;
  WhipTestEndpoint::Options options;
  options.recordPath = folder + "/stream.mkv";
  WhipTestEndpoint endpoint(options);
  MakeStreamer();
  auto [id, status] = _streamer->Start(MakeConfig(endpoint.Url(kWhipPath)), 30.0);
  ASSERT_TRUE(_delegate.WaitForReport({id, int(Progress::ReadyToReceiveFrames)}, 60s));
  FramePusher pusher(*_streamer, 30.0);
  pusher.PushInBackground();
  ASSERT_TRUE(_delegate.WaitForReport({id, int(Progress::Connected)}, 60s));
  std::this_thread::sleep_for(5s);
  // The machine is judged over the stream. The pushes that the stop holds up come after it.
  const bool keptUp = pusher.Lateness().KeptUp();
  const std::string machine = pusher.Lateness().Describe();
  // The editor plays on while the stream stops, as it does when the user stops streaming.
  StopStream();
  pusher.StopInBackground();
  EXPECT_EQ(endpoint.WaitFor([](const auto& s) { return s.deletesAnswered > 0; }, 10s).deletesAnswered, 1);
  endpoint.Stop();
  MediaStats stats = MediaReceiver::DecodeFile(options.recordPath, MediaReceiver::Container::Matroska);
  std::filesystem::remove_all(folder);

  // Whatever the machine's speed: the stream ended cleanly, and the editor's pictures and sound
  // arrived.
  EXPECT_THAT(_delegate.Errors(), IsEmpty());
  ASSERT_FALSE(stats.pictureIds.empty());
  EXPECT_GT(stats.audioSamples, 0);
  if (!Testing::JudgesTimingInThisBuild()) return;
  if (!keptUp) GTEST_SKIP() << machine;
  // The stream runs at 60 pictures a second.
  Testing::ExpectSoundWithItsPictures(stats, 1.0 / 60);
}

TEST_F(StreamerTest, StreamsThreeSimulcastLayersOverWhip) {
  WhipTestEndpoint endpoint;
  MakeStreamer();
  Config config = MakeConfig(endpoint.Url(kWhipPath));
  config.whipSimulcast = true;
  auto [id, status] = _streamer->Start(config, 30.0);
  ASSERT_TRUE(_delegate.WaitForReport({id, int(Progress::ReadyToReceiveFrames)}, 60s));
  FramePusher pusher(*_streamer, 30.0);
  pusher.PushInBackground();
  ASSERT_TRUE(_delegate.WaitForReport({id, int(Progress::Connected)}, 60s));

  constexpr int kPictures = 30;
  const int sizes[3][2] = {{1920, 1080}, {960, 540}, {480, 270}};
  auto stats = endpoint.WaitFor(
      [&](const WhipTestEndpoint::Stats& s) {
        if (s.sessions.empty() || s.sessions[0].video.size() < 3) return false;
        for (int i = 0; i < 3; ++i) {
          if (s.sessions[0].video[i].pictures < kPictures) return false;
        }
        return true;
      },
      90s);
  pusher.StopInBackground();
  _streamer->Stop();
  ASSERT_TRUE(WaitForNoPipeline(*_streamer, 30s));
  ASSERT_EQ(stats.sessions.size(), 1u);
  const auto& video = stats.sessions[0].video;
  ASSERT_EQ(video.size(), 3u);
  // Every layer decodes at its own size from its first picture on, at a receiver at its defaults.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(video[i].firstWidth, sizes[i][0]);
    EXPECT_EQ(video[i].firstHeight, sizes[i][1]);
    EXPECT_EQ(video[i].width, sizes[i][0]);
    EXPECT_EQ(video[i].height, sizes[i][1]);
    EXPECT_GE(video[i].pictures, kPictures);
  }
  EXPECT_THAT(_delegate.Errors(), IsEmpty());
}

// Posts a stream-start message on `pipeline`'s bus as its WHIP sink does once connected, and waits
// until the streamer's bus watch has handled it.
void PostStreamStartAndWaitUntilHandled(GstPipeline* pipeline) {
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "streamer-sink");
  GstMessage* message = gst_message_new_stream_start(GST_OBJECT(sink));
  gst_message_set_group_id(message, gst_util_group_id_next());
  GstBus* bus = gst_pipeline_get_bus(pipeline);
  gst_bus_post(bus, message);
  while (gst_bus_have_pending(bus)) std::this_thread::sleep_for(1ms);
  // The watch runs on the GLib loop thread; a call queued there after it runs once it is done.
  std::promise<void> handled;
  g_main_context_invoke(
      nullptr,
      [](gpointer promise) {
        static_cast<std::promise<void>*>(promise)->set_value();
        return G_SOURCE_REMOVE;
      },
      &handled);
  handled.get_future().wait();
  gst_object_unref(bus);
  gst_object_unref(sink);
}

TEST_F(StreamerTest, AStoppedPipelinesStreamStartDoesNotConfirmTheNextStart) {
  // The endpoint never answers, so no stream of this test is ever really connected.
  WhipTestEndpoint::Options options;
  options.answerDelayMs = 60000;
  WhipTestEndpoint endpoint(options);
  MakeStreamer();
  Config config = MakeConfig(endpoint.Url(kWhipPath));
  // The command thread waits inside the first start's report while the test queues the stop and
  // the second start, and then the first pipeline's stream-start behind them.
  _delegate.HoldAt({1, int(Progress::ReadyToReceiveFrames)});
  _streamer->Start(config, 30.0);
  ASSERT_TRUE(_delegate.WaitForReport({1, int(Progress::ReadyToReceiveFrames)}, 60s));
  GstPipeline* first = RefStreamerGstPipelineQForTesting(*_streamer);
  ASSERT_NE(first, nullptr);
  _streamer->Stop();
  auto [second, status] = _streamer->Start(config, 30.0);
  PostStreamStartAndWaitUntilHandled(first);
  gst_object_unref(first);
  _delegate.Release();

  ASSERT_TRUE(_delegate.WaitForReport({second, int(Progress::ReadyToReceiveFrames)}, 60s));
  EXPECT_FALSE(_delegate.WaitForReport({second, int(Progress::Connected)}, 1s))
      << "the first pipeline's stream-start confirmed the second start";

  // The second pipeline's own stream-start does confirm it.
  GstPipeline* current = RefStreamerGstPipelineQForTesting(*_streamer);
  ASSERT_NE(current, nullptr);
  PostStreamStartAndWaitUntilHandled(current);
  gst_object_unref(current);
  EXPECT_TRUE(_delegate.WaitForReport({second, int(Progress::Connected)}, 5s));
  _streamer->Stop();
  EXPECT_TRUE(WaitForNoPipeline(*_streamer, 30s));
}

void ExpectWhipFailureReachesTheDelegate(const std::function<void(WhipTestEndpoint::Options&)>& configure,
                                         const std::string& expectedError) {
  Testing::LogCapture log;
  WhipTestEndpoint::Options options;
  configure(options);
  WhipTestEndpoint endpoint(options);
  RecordingDelegate delegate;
  auto streamer = CreateStreamerUp(&delegate, std::make_unique<ScriptedFetcher>());
  streamer->Start(MakeConfig(endpoint.Url(kWhipPath)), 30.0);
  FramePusher pusher(*streamer, 30.0);
  pusher.PushInBackground();
  ASSERT_TRUE(delegate.WaitForError(90s));
  EXPECT_THAT(delegate.Errors().front(), ::testing::StartsWith(expectedError));
  streamer->Stop();
  EXPECT_TRUE(WaitForNoPipeline(*streamer, 30s));
  pusher.StopInBackground();
  for (const std::string& line : log.Messages()) EXPECT_THAT(line, Not(HasSubstr("secret-token")));
}

TEST_F(StreamerTest, WhipFailuresReachTheDelegateAndStopReturns) {
  struct Case {
    const char* name;
    std::function<void(WhipTestEndpoint::Options&)> configure;
    const char* error;
  };
  const Case cases[] = {
      {"refused", [](auto& o) { o.refuse = true; },
       "The WHIP endpoint 127.0.0.1 refused the stream (HTTP 403)."},
      // The send pipeline allows 6 s for the answer.
      {"slow answer", [](auto& o) { o.answerDelayMs = 30000; },
       "The WHIP endpoint 127.0.0.1 did not answer within 6 s."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectWhipFailureReachesTheDelegate(c.configure, c.error);
  }
}

// An endpoint counts as gone only after five RTCP report intervals of silence: over 25 s.
TEST_F(StreamerTest, LongWhipEndpointThatVanishesMidStreamIsAnError) {
  ExpectWhipFailureReachesTheDelegate([](auto& o) { o.vanishAfterPictures = 120; },
                                      "The WHIP endpoint 127.0.0.1 stopped receiving the stream");
}

// A minute to an endpoint with a default receiver's RTCP timing (reports a few seconds apart, at
// random): a live endpoint is never taken for gone, and the pictures keep arriving to the end.
void ExpectAMinuteOverWhipToADefaultEndpoint(bool simulcast) {
  WhipTestEndpoint endpoint;
  RecordingDelegate delegate;
  auto streamer = CreateStreamerUp(&delegate, std::make_unique<ScriptedFetcher>());
  Config config = MakeConfig(endpoint.Url(kWhipPath));
  config.whipSimulcast = simulcast;
  auto [id, status] = streamer->Start(config, 30.0);
  FramePusher pusher(*streamer, 30.0);
  pusher.PushInBackground();
  ASSERT_TRUE(delegate.WaitForReport({id, int(Progress::Connected)}, 60s));

  auto pictures = [&] {
    auto stats = endpoint.GetStats();
    return stats.sessions.empty() || stats.sessions[0].video.empty() ? 0 : stats.sessions[0].video[0].pictures;
  };
  int previous = pictures();
  for (int second = 10; second <= 60; second += 10) {
    std::this_thread::sleep_for(10s);
    ASSERT_THAT(delegate.Errors(), IsEmpty()) << "after " << second << " s";
    int now = pictures();
    EXPECT_GT(now, previous) << "no picture arrived between " << second - 10 << " and " << second << " s";
    previous = now;
  }
  pusher.StopInBackground();
  streamer->Stop();
  ASSERT_TRUE(WaitForNoPipeline(*streamer, 30s));
  auto stats = endpoint.GetStats();
  ASSERT_EQ(stats.sessions.size(), 1u);
  EXPECT_EQ(stats.sessions[0].video.size(), simulcast ? 3u : 1u);
  EXPECT_EQ(stats.deletesReceived, 1);
  EXPECT_THAT(delegate.Errors(), IsEmpty());
}

TEST_F(StreamerTest, LongStreamsAMinuteOverWhip) { ExpectAMinuteOverWhipToADefaultEndpoint(false); }

TEST_F(StreamerTest, LongStreamsAMinuteOfSimulcastOverWhip) { ExpectAMinuteOverWhipToADefaultEndpoint(true); }

}  // namespace
}  // namespace Tamsel
