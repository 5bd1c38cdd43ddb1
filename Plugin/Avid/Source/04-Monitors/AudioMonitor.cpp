#include "04-Monitors/AudioMonitor.h"

#include <gst/app/gstappsrc.h>
#include <gst/audio/streamvolume.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "01-Base1/ThreadWork.h"

namespace Tamsel {

class AudioMonitorImp;

AudioMonitorVolume MakeAudioMonitorVolume(int volumePercent) {
  double linear = gst_stream_volume_convert_volume(GST_STREAM_VOLUME_FORMAT_CUBIC,
                                                   GST_STREAM_VOLUME_FORMAT_LINEAR,
                                                   volumePercent / 100.0);
  return {linear, linear < 0.015};
}

namespace {

// A start tries to reach PLAYING this many times, 10 ms apart, and asks for the state as often.
constexpr int kMaxStateAttempts = 11;
constexpr GstClockTime kStateQueryTimeout = 10 * GST_MSECOND;
// How long the command thread waits for a pipeline's thread: for each piece of work posted to it (a
// start reaching PLAYING, whose own retries and queries take about 210 ms, a flush, a latency
// recalculation), and at the monitor's end for the pipelines' teardowns. A server that answers
// needs a small part of either.
constexpr std::chrono::seconds kWorkTimeout{5};
constexpr std::chrono::seconds kTeardownTimeout{2};
// Errors in a row that a pipeline which has played answers with a flush. pulsesink fails every
// flush of a stream that died (its sink went with nowhere to move it, or the server ended) with a
// new error, so a further error gives the pipeline up. Errors between which the sink took audio
// again are not in a row: a stream that recovered starts afresh.
constexpr int kMaxErrorFlushes = 3;

// What the handlers of one pipeline (its bus watch on the GLib loop thread, the probe on its
// sink's streaming thread) share with the monitor. Each handler keeps it for as long as it is
// installed, so a message or a buffer that comes when the monitor has let go of the pipeline, or
// is gone, finds no monitor rather than a destroyed one.
struct PipelineContext {
  std::mutex mutex;
  AudioMonitorImp* monitorQ;  // guarded by mutex
  int64_t pipelineId;
  // The buffers that have come to the sink's pad, and how many had come when the latest error was
  // answered with a flush (counted again once the flush is done: audio from before it does not
  // count). The sink has taken audio since once two more have come: its streaming thread brings a
  // buffer only after the sink took the one before.
  std::atomic<int64_t> buffersAtSink{0};
  std::atomic<int64_t> buffersAtSinkAtErrorFlush{0};

  // Errors before any audio came to the sink mean that the device cannot play it.
  bool HasSinkReceivedAudio() const { return buffersAtSink > 0; }
  bool HasSinkTakenAudioSinceErrorFlush() const {
    return buffersAtSink - buffersAtSinkAtErrorFlush >= 2;
  }
  void MarkErrorFlush() { buffersAtSinkAtErrorFlush = buffersAtSink.load(); }
};

// Pipeline threads of all monitors that have not ended, for tests.
std::atomic<int> sPipelineThreadCount{0};

// The thread of one pipeline, "Tamsel:AudioMonitor:Pipeline". It runs the work posted to it in
// order and ends after the work posted last. The queue belongs to the thread as much as to this
// object, so a thread that is let go ends on its own once its work returns.
//
// pulsesink waits for the sound server's answer (to a connection, a stream, a cork, a flush) on the
// thread that changes its state or flushes it, with no time-out of its own: only libpulse gives up
// on an answer, after half a minute, and a state change may wait for several answers in turn. So
// every such call runs on the pipeline's thread, never under _pipelineMutex, and the command thread
// waits for that thread only where it needs the answer (a start), for a bounded time. The command
// thread also watches how long the thread takes over the rest of its work: pulsesink can keep its
// own object lock for good once its stream has died (it posts an error from a call that its base
// class makes under that lock, and posting takes the lock again), and then every later call into
// it waits for good, with no error to tell. A pipeline that the monitor lets go of (a device switch,
// a start or other work not done in time, a failed stream, the monitor's end) gets its teardown as
// its thread's last work, and the work still waiting is dropped. A switch thus never waits for the
// old pipeline, and the monitor's end waits for the teardowns for a bounded time: when the server
// never answers, or the sink stays stuck, a pipeline and its thread stay until the process ends.
class PipelineThread {
 public:
  PipelineThread();
  ~PipelineThread();
  PipelineThread(const PipelineThread&) = delete;
  PipelineThread& operator=(const PipelineThread&) = delete;

  void Post(std::function<void()> work);
  // Drops the work that has not begun and posts the thread's last work.
  void PostLast(std::function<void()> work);
  // When the oldest work that is not done yet was posted; none when the thread has nothing to do.
  std::optional<std::chrono::steady_clock::time_point> OldestUndoneWorkPostedAtQ();
  // Joins the thread if it has run its last work; returns whether it did.
  bool TryJoin();
  // Waits until the thread has run its last work or `deadline` has passed, then joins it, or lets
  // it go.
  void JoinOrLetGoBy(std::chrono::steady_clock::time_point deadline);

 private:
  struct Work {
    std::function<void()> function;
    std::chrono::steady_clock::time_point postedAt;
  };
  struct Queue {
    std::mutex mutex;
    std::condition_variable condition;
    // All guarded by mutex: the works that have not begun, when the one that runs was posted, the
    // last work is posted, the last work has run.
    std::deque<Work> works;
    std::optional<std::chrono::steady_clock::time_point> runningWorkPostedAtQ;
    bool isClosed = false;
    bool hasEnded = false;
  };

  void PostToQueue(std::function<void()> work, bool isLast);
  static void Run(Queue& queue);

  std::shared_ptr<Queue> _queueSp = std::make_shared<Queue>();
  std::thread _thread;
};

PipelineThread::PipelineThread() {
  sPipelineThreadCount += 1;
  _thread = std::thread([queueSp = _queueSp] { Run(*queueSp); });
}

PipelineThread::~PipelineThread() {
  if (!_thread.joinable()) return;
  {
    std::lock_guard lock(_queueSp->mutex);
    _queueSp->isClosed = true;
  }
  _queueSp->condition.notify_all();
  JoinOrLetGoBy(std::chrono::steady_clock::now());
}

void PipelineThread::Post(std::function<void()> work) { PostToQueue(std::move(work), false); }

void PipelineThread::PostLast(std::function<void()> work) { PostToQueue(std::move(work), true); }

void PipelineThread::PostToQueue(std::function<void()> work, bool isLast) {
  // Destroyed once the mutex is released.
  std::deque<Work> droppedWorks;
  {
    std::lock_guard lock(_queueSp->mutex);
    Check(!_queueSp->isClosed);
    if (isLast) droppedWorks.swap(_queueSp->works);
    _queueSp->works.push_back({std::move(work), std::chrono::steady_clock::now()});
    _queueSp->isClosed = isLast;
  }
  _queueSp->condition.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> PipelineThread::OldestUndoneWorkPostedAtQ() {
  std::lock_guard lock(_queueSp->mutex);
  if (_queueSp->runningWorkPostedAtQ) return _queueSp->runningWorkPostedAtQ;
  if (!_queueSp->works.empty()) return _queueSp->works.front().postedAt;
  return std::nullopt;
}

bool PipelineThread::TryJoin() {
  {
    std::lock_guard lock(_queueSp->mutex);
    if (!_queueSp->hasEnded) return false;
  }
  _thread.join();
  return true;
}

void PipelineThread::JoinOrLetGoBy(std::chrono::steady_clock::time_point deadline) {
  bool hasEnded = false;
  {
    std::unique_lock lock(_queueSp->mutex);
    hasEnded = _queueSp->condition.wait_until(lock, deadline, [&] { return _queueSp->hasEnded; });
  }
  if (hasEnded) {
    _thread.join();
  } else {
    _thread.detach();
  }
}

void PipelineThread::Run(Queue& queue) {
  SetThreadName("Tamsel:AudioMonitor:Pipeline");
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(queue.mutex);
      queue.runningWorkPostedAtQ.reset();
      queue.condition.wait(lock, [&] { return queue.isClosed || !queue.works.empty(); });
      if (queue.works.empty()) {
        queue.hasEnded = true;
        break;
      }
      work = std::move(queue.works.front().function);
      queue.runningWorkPostedAtQ = queue.works.front().postedAt;
      queue.works.pop_front();
    }
    RunThreadWork("Tamsel::AudioMonitorImp::RunPipelineThread", work);
  }
  queue.condition.notify_all();
  sPipelineThreadCount -= 1;
}

// A pipeline that the monitor has let go of, for its thread to tear down: one reference on the
// pipeline, and its elements in pipeline order.
struct PipelineElements {
  GstElement* pipeline;
  std::array<GstElement*, 6> elements;
};

}  // namespace

class AudioMonitorImp : public virtual AudioMonitor {
 public:
  explicit AudioMonitorImp(const char* pulseServerQ);
  ~AudioMonitorImp() override;

  void SetAudioOutputDeviceQ(const Config& config,
                             const std::optional<AudioOutputDevice>& audioOutputDeviceQ) override;
  void HandlePlaybackWillStart() override;
  void HandlePlaybackDidStop() override;
  void PushAudioFrame(const AudioFrame& audioFrame) override;
  void UpdateVolume(const Config& config) override;

  GstElement* RefPipelineQ();

 private:
  enum class CommandKind : int {
    SetOutputDevice = 0,
    UpdateVolume = 1,
    Flush = 2,
    HandleError = 3,
    RecalculateLatency = 4,
  };
  enum class State : int { Stopped = 0, Running = 1, Reconfiguring = 2 };

  struct Command {
    CommandKind kind;
    std::optional<Config> configQ;
    std::optional<AudioOutputDevice> audioOutputDeviceQ;
    std::string text;
    int64_t pipelineId = 0;  // HandleError, RecalculateLatency: the pipeline whose bus reported it
  };

  void PostCommand(Command command);
  void RunCommandThread();
  void RunCommand(const Command& command);

  State SetOutputDeviceQ(const Config& config, const std::optional<AudioOutputDevice>& deviceQ);
  // The command thread's part of start, stop, flush and error: what may wait for the sound server
  // is posted to the pipeline's thread (PipelineThread_ functions).
  bool Start(const Config& config);
  void Stop();
  void Flush();
  void FlushAfterError();
  void HandleError(const Command& command);
  void RecalculateLatency(const Command& command);
  std::optional<std::chrono::steady_clock::time_point> PipelineWorkDeadlineQ();
  void GiveUpPipelineIfItsWorkIsLate();
  void JoinEndedPipelineThreads();
  void EndPipelineThreads();
  // The caller holds _pipelineMutex in every PipelineMutexLocked_ function.
  void PipelineMutexLocked_Init(const Config& config);
  void PipelineMutexLocked_InitAudioPipeline(const Config& config);
  PipelineElements PipelineMutexLocked_LetGo();
  void PipelineMutexLocked_ApplyVolume(const Config& config);
  void PipelineMutexLocked_PushAudioBuffer(GstBuffer* buffer, GstClockTime runningTime);

  static bool PipelineThread_ReachPlaying(GstElement* pipeline);
  static void PipelineThread_Flush(GstElement* pipeline);
  static void PipelineThread_SendFlush(GstElement* pipeline);
  static void PipelineThread_FlushAfterError(GstElement* pipeline, PipelineContext& context);
  static void PipelineThread_Stop(const PipelineElements& elements);
  static void PipelineThread_Deinit(const PipelineElements& elements);

  static gboolean StaticHandleBusCall(GstBus* bus, GstMessage* message, gpointer contextVp) noexcept;
  void LoopThread_HandleError(GstMessage* message, int64_t pipelineId);
  void LoopThread_HandleLatency(int64_t pipelineId);
  static GstPadProbeReturn StaticHandleBufferAtSink(GstPad* pad, GstPadProbeInfo* info,
                                                    gpointer contextVp) noexcept;

  std::optional<std::string> _pulseServerQ;

  bool _shouldStop = false;        // guarded by _commandMutex
  std::deque<Command> _commands;   // guarded by _commandMutex
  std::condition_variable _commandCondition;
  std::mutex _commandMutex;
  std::thread _commandThread;

  // The following are guarded by _pipelineMutex; the element pointers are owned by the pipeline.
  // Only the command thread changes them, so it reads them without the mutex.
  std::optional<AudioOutputDevice> _audioOutputDeviceQ;
  GstElement* _pipeline = nullptr;
  GstElement* _audioSource = nullptr;
  GstElement* _audioSourceCaps = nullptr;
  GstElement* _audioQueue = nullptr;
  GstElement* _audioVolume = nullptr;
  GstElement* _audioConvert = nullptr;
  GstElement* _audioSink = nullptr;
  GstClockTime _bufferTimeNs = 0;

  // Command thread only: the current pipeline's context, bus (one reference; taking it from the
  // pipeline takes the pipeline's lock), id and thread (all four exist while the pipeline does),
  // the errors in a row that it answered with a flush, and the threads of the pipelines let go,
  // until they have ended.
  std::shared_ptr<PipelineContext> _pipelineContextQ;
  GstBus* _pipelineBusQ = nullptr;
  int64_t _pipelineId = 0;
  std::unique_ptr<PipelineThread> _pipelineThreadQ;
  int _errorFlushCount = 0;
  std::vector<std::unique_ptr<PipelineThread>> _endingPipelineThreadUps;

  std::atomic<bool> _isMuted{false};
  // Held for a push, a volume change and while the command thread changes the members above, never
  // across a call that may wait for the sound server. Lock order: _pipelineMutex → a pipeline
  // context's mutex (letting go of the pipeline) → _commandMutex (its bus handler posting an error);
  // a pipeline thread's queue mutex is taken with none of them held.
  std::mutex _pipelineMutex;
  std::atomic<State> _state{State::Stopped};
};

AudioMonitorImp::AudioMonitorImp(const char* pulseServerQ) {
  if (pulseServerQ) _pulseServerQ = pulseServerQ;
  _commandThread = std::thread([this] { RunCommandThread(); });
}

AudioMonitorImp::~AudioMonitorImp() {
  {
    std::lock_guard lock(_commandMutex);
    _shouldStop = true;
  }
  _commandCondition.notify_one();
  _commandThread.join();
}

void AudioMonitorImp::SetAudioOutputDeviceQ(const Config& config,
                                            const std::optional<AudioOutputDevice>& audioOutputDeviceQ) {
  PostCommand({CommandKind::SetOutputDevice, config, audioOutputDeviceQ, {}});
}

void AudioMonitorImp::HandlePlaybackWillStart() { PostCommand({CommandKind::Flush, {}, {}, {}}); }

void AudioMonitorImp::HandlePlaybackDidStop() { PostCommand({CommandKind::Flush, {}, {}, {}}); }

void AudioMonitorImp::UpdateVolume(const Config& config) {
  PostCommand({CommandKind::UpdateVolume, config, {}, {}});
}

void AudioMonitorImp::PushAudioFrame(const AudioFrame& audioFrame) {
  Check(audioFrame.IsPresent());
  if (_state != State::Running || _isMuted) return;
  const std::vector<float>& samples = audioFrame.GetBufferSp()->GetSamples();
  GstBuffer* buffer = gst_buffer_new_memdup(samples.data(), samples.size() * sizeof(float));
  {
    std::lock_guard lock(_pipelineMutex);
    // The device is being switched, or its pipeline could not start.
    if (_pipeline) {
      // The pipeline's running time, read from its source, which has the pipeline's base time and
      // clock: a state change of the pipeline holds the pipeline's lock while it waits for the
      // sink, which may be stuck. The clock is the system clock (the pipeline plays before its
      // sink has a stream whose clock it could offer), so reading it never calls into the sink.
      GstClockTime runningTime = gst_element_get_current_running_time(_audioSource);
      PipelineMutexLocked_PushAudioBuffer(buffer, runningTime);
    }
  }
  gst_buffer_unref(buffer);
}

GstElement* AudioMonitorImp::RefPipelineQ() {
  std::lock_guard lock(_pipelineMutex);
  return _pipeline ? GST_ELEMENT(gst_object_ref(_pipeline)) : nullptr;
}

void AudioMonitorImp::PostCommand(Command command) {
  {
    std::lock_guard lock(_commandMutex);
    _commands.push_back(std::move(command));
  }
  _commandCondition.notify_one();
}

void AudioMonitorImp::RunCommandThread() {
  SetThreadName("Tamsel:AudioMonitor:Command");
  for (;;) {
    std::optional<Command> commandQ;
    // Read before _commandMutex is taken, since a pipeline thread's queue mutex is taken alone. Only
    // this thread posts work, so the deadline cannot come sooner while it waits.
    std::optional<std::chrono::steady_clock::time_point> workDeadlineQ = PipelineWorkDeadlineQ();
    {
      std::unique_lock lock(_commandMutex);
      auto hasCommandOrStop = [&] { return _shouldStop || !_commands.empty(); };
      if (workDeadlineQ) {
        _commandCondition.wait_until(lock, *workDeadlineQ, hasCommandOrStop);
      } else {
        _commandCondition.wait(lock, hasCommandOrStop);
      }
      // Commands still queued at destruction are dropped.
      if (_shouldStop) break;
      if (!_commands.empty()) {
        commandQ = std::move(_commands.front());
        _commands.pop_front();
      }
    }
    if (commandQ) {
      RunThreadWork("Tamsel::AudioMonitorImp::RunCommandThread", [&] { RunCommand(*commandQ); });
    }
    RunThreadWork("Tamsel::AudioMonitorImp::RunCommandThread",
                  [this] { GiveUpPipelineIfItsWorkIsLate(); });
  }
  RunThreadWork("Tamsel::AudioMonitorImp::RunCommandThread", [this] {
    if (_audioOutputDeviceQ) Stop();
    EndPipelineThreads();
  });
}

void AudioMonitorImp::RunCommand(const Command& command) {
  switch (command.kind) {
    case CommandKind::SetOutputDevice:
      Check(command.configQ);
      _state = SetOutputDeviceQ(*command.configQ, command.audioOutputDeviceQ);
      break;
    case CommandKind::UpdateVolume: {
      Check(command.configQ);
      std::lock_guard lock(_pipelineMutex);
      if (_audioVolume) PipelineMutexLocked_ApplyVolume(*command.configQ);
      break;
    }
    case CommandKind::Flush:
      Flush();
      break;
    case CommandKind::HandleError:
      HandleError(command);
      break;
    case CommandKind::RecalculateLatency:
      RecalculateLatency(command);
      break;
  }
}

AudioMonitorImp::State AudioMonitorImp::SetOutputDeviceQ(const Config& config,
                                                         const std::optional<AudioOutputDevice>& deviceQ) {
  State previousState = _state.exchange(State::Reconfiguring);
  if (AreAudioOutputDeviceQsEqual(_audioOutputDeviceQ, deviceQ)) return previousState;
  if (_audioOutputDeviceQ) Stop();
  {
    std::lock_guard lock(_pipelineMutex);
    _audioOutputDeviceQ = deviceQ;
  }
  if (!_audioOutputDeviceQ) return State::Stopped;
  return Start(config) ? State::Running : State::Stopped;
}

// A start that the server does not answer in time counts as failed.
bool AudioMonitorImp::Start(const Config& config) {
  Check(_audioOutputDeviceQ);
  {
    std::lock_guard lock(_pipelineMutex);
    PipelineMutexLocked_Init(config);
  }
  _pipelineThreadQ = std::make_unique<PipelineThread>();
  auto isPlayingSp = std::make_shared<std::promise<bool>>();
  std::future<bool> isPlaying = isPlayingSp->get_future();
  // The pipeline lives until its teardown, the thread's last work. pulsesink sets its device under
  // the lock of the PulseAudio main loop that all its instances in the process share, which a
  // pulsesink stuck in its own lock keeps for good, so the device is set here too.
  _pipelineThreadQ->Post([pipeline = _pipeline, sink = _audioSink, uid = _audioOutputDeviceQ->uid,
                          isPlayingSp] {
    if (sink) g_object_set(sink, "device", uid.c_str(), nullptr);
    isPlayingSp->set_value(PipelineThread_ReachPlaying(pipeline));
  });
  if (isPlaying.wait_for(kWorkTimeout) != std::future_status::ready || !isPlaying.get()) {
    Stop();
    return false;
  }
  gint64 bufferTimeUs = 0;
  g_object_get(_audioSink, "buffer-time", &bufferTimeUs, nullptr);
  std::lock_guard lock(_pipelineMutex);
  _bufferTimeNs = static_cast<GstClockTime>(bufferTimeUs) * 1000;
  return true;
}

void AudioMonitorImp::PipelineMutexLocked_Init(const Config& config) {
  Check(!_pipeline);
  _pipeline = gst_pipeline_new("monitor-pipeline");
  gst_object_ref_sink(_pipeline);
  _pipelineId += 1;
  _errorFlushCount = 0;
  _pipelineContextQ = std::make_shared<PipelineContext>();
  _pipelineContextQ->monitorQ = this;
  _pipelineContextQ->pipelineId = _pipelineId;
  _pipelineBusQ = gst_element_get_bus(_pipeline);
  gst_bus_add_watch_full(_pipelineBusQ, G_PRIORITY_DEFAULT, &StaticHandleBusCall,
                         new std::shared_ptr<PipelineContext>(_pipelineContextQ), [](gpointer data) {
                           delete static_cast<std::shared_ptr<PipelineContext>*>(data);
                         });
  PipelineMutexLocked_InitAudioPipeline(config);
}

void AudioMonitorImp::PipelineMutexLocked_InitAudioPipeline(const Config& config) {
  Check(_audioOutputDeviceQ);
  _audioSource = gst_element_factory_make("appsrc", "monitor-audioSource");
  _audioSourceCaps = gst_element_factory_make("capsfilter", "monitor-audioSourceCaps");
  _audioQueue = gst_element_factory_make("queue", "monitor-audioQueue");
  _audioVolume = gst_element_factory_make("volume", "monitor-audioVolume");
  _audioConvert = gst_element_factory_make("audioconvert", "monitor-audioConvert");
  _audioSink = gst_element_factory_make("pulsesink", "monitor-audioSink");

  if (_audioSource) {
    // Never blocks the muxer's clock thread: one buffer at most, the older one dropped.
    g_object_set(_audioSource, "stream-type", 0, "format", GST_FORMAT_TIME, "is-live", TRUE, "block",
                 FALSE, "min-latency", gint64{0}, "max-latency", gint64{GST_SECOND}, "max-buffers",
                 guint64{1}, nullptr);
    gst_util_set_object_arg(G_OBJECT(_audioSource), "leaky-type", "downstream");
  }
  if (_audioSourceCaps) {
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate",
                                        G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, "layout",
                                        G_TYPE_STRING, "interleaved", "channel-mask", GST_TYPE_BITMASK,
                                        guint64{0x3}, nullptr);
    g_object_set(_audioSourceCaps, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }
  if (_audioQueue) {
    gst_util_set_object_arg(G_OBJECT(_audioQueue), "leaky", "downstream");
    g_object_set(_audioQueue, "max-size-buffers", guint{1}, nullptr);
  }
  if (_audioVolume) PipelineMutexLocked_ApplyVolume(config);
  if (_audioSink) {
    if (_pulseServerQ) g_object_set(_audioSink, "server", _pulseServerQ->c_str(), nullptr);
    GstPad* sinkPad = gst_element_get_static_pad(_audioSink, "sink");
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, &StaticHandleBufferAtSink,
                      new std::shared_ptr<PipelineContext>(_pipelineContextQ), [](gpointer data) {
                        delete static_cast<std::shared_ptr<PipelineContext>*>(data);
                      });
    gst_object_unref(sinkPad);
  }
  // An element that could not be made leaves a pipeline that cannot reach PLAYING.
  for (GstElement* element :
       {_audioSource, _audioSourceCaps, _audioQueue, _audioVolume, _audioConvert, _audioSink}) {
    if (element) gst_bin_add(GST_BIN(_pipeline), element);
  }
  gst_element_link_many(_audioSource, _audioSourceCaps, _audioQueue, _audioVolume, _audioConvert,
                        _audioSink, nullptr);
}

bool AudioMonitorImp::PipelineThread_ReachPlaying(GstElement* pipeline) {
  bool isChangeAccepted = false;
  for (int attempt = 0; attempt < kMaxStateAttempts && !isChangeAccepted; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    isChangeAccepted = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  if (!isChangeAccepted) return false;
  for (int query = 0; query < kMaxStateAttempts; ++query) {
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline, &state, nullptr, kStateQueryTimeout);
    if (state == GST_STATE_PAUSED || state == GST_STATE_PLAYING) return true;
  }
  return false;
}

void AudioMonitorImp::Stop() {
  Check(_audioOutputDeviceQ);
  // A start that failed left no pipeline.
  if (!_pipeline) return;
  PipelineElements elements{};
  {
    std::lock_guard lock(_pipelineMutex);
    elements = PipelineMutexLocked_LetGo();
  }
  _pipelineThreadQ->PostLast([elements] { PipelineThread_Stop(elements); });
  _endingPipelineThreadUps.push_back(std::move(_pipelineThreadQ));
  JoinEndedPipelineThreads();
}

PipelineElements AudioMonitorImp::PipelineMutexLocked_LetGo() {
  Check(_pipeline);
  // The watch goes with its pipeline; a message being handled now finds no monitor.
  {
    std::lock_guard lock(_pipelineContextQ->mutex);
    _pipelineContextQ->monitorQ = nullptr;
  }
  gst_bus_remove_watch(_pipelineBusQ);
  gst_object_unref(_pipelineBusQ);
  _pipelineBusQ = nullptr;
  _pipelineContextQ.reset();
  PipelineElements elements{
      _pipeline, {_audioSource, _audioSourceCaps, _audioQueue, _audioVolume, _audioConvert, _audioSink}};
  _pipeline = _audioSource = _audioSourceCaps = _audioQueue = _audioVolume = _audioConvert =
      _audioSink = nullptr;
  return elements;
}

void AudioMonitorImp::PipelineThread_Stop(const PipelineElements& elements) {
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(elements.pipeline, &state, nullptr, kStateQueryTimeout);
  GstElement* source = elements.elements.front();
  if (state == GST_STATE_PLAYING && source) gst_app_src_end_of_stream(GST_APP_SRC(source));
  gst_element_set_state(elements.pipeline, GST_STATE_NULL);
  // Going to NULL completes at once; the bound only keeps a broken element from holding us.
  for (int query = 0; query < kMaxStateAttempts; ++query) {
    gst_element_get_state(elements.pipeline, &state, nullptr, kStateQueryTimeout);
    if (state == GST_STATE_NULL) break;
  }
  PipelineThread_Deinit(elements);
}

void AudioMonitorImp::PipelineThread_Deinit(const PipelineElements& elements) {
  // Sink first, source last.
  for (auto element = elements.elements.rbegin(); element != elements.elements.rend(); ++element) {
    if (*element) gst_bin_remove(GST_BIN(elements.pipeline), *element);
  }
  gst_object_unref(elements.pipeline);
}

// When the work that the current pipeline's thread has not done yet is due; none when it has none.
std::optional<std::chrono::steady_clock::time_point> AudioMonitorImp::PipelineWorkDeadlineQ() {
  if (!_pipelineThreadQ) return std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> postedAtQ =
      _pipelineThreadQ->OldestUndoneWorkPostedAtQ();
  if (!postedAtQ) return std::nullopt;
  return *postedAtQ + kWorkTimeout;
}

// A pipeline whose thread has not done a flush or a latency recalculation in time waits for a
// server that does not answer, or for a sink stuck in its own lock, and is silent meanwhile. It is
// given up like a device that cannot play; its thread is left to finish, or to stay stuck.
void AudioMonitorImp::GiveUpPipelineIfItsWorkIsLate() {
  std::optional<std::chrono::steady_clock::time_point> deadlineQ = PipelineWorkDeadlineQ();
  if (!deadlineQ || std::chrono::steady_clock::now() < *deadlineQ) return;
  DebugLog("Tamsel::AudioMonitorImp::Error: The device does not answer; the monitor stops");
  Stop();
  _state = State::Stopped;
}

void AudioMonitorImp::JoinEndedPipelineThreads() {
  std::erase_if(_endingPipelineThreadUps, [](const std::unique_ptr<PipelineThread>& thread) {
    return thread->TryJoin();
  });
}

void AudioMonitorImp::EndPipelineThreads() {
  auto deadline = std::chrono::steady_clock::now() + kTeardownTimeout;
  for (const std::unique_ptr<PipelineThread>& thread : _endingPipelineThreadUps) {
    thread->JoinOrLetGoBy(deadline);
  }
  _endingPipelineThreadUps.clear();
}

void AudioMonitorImp::Flush() {
  if (!_pipeline) return;
  _pipelineThreadQ->Post([pipeline = _pipeline] { PipelineThread_Flush(pipeline); });
}

void AudioMonitorImp::PipelineThread_Flush(GstElement* pipeline) {
  PipelineThread_SendFlush(pipeline);
  DebugLog("Tamsel::AudioMonitorImp::Flush: Pipeline flushed");
}

void AudioMonitorImp::PipelineThread_SendFlush(GstElement* pipeline) {
  gst_element_send_event(pipeline, gst_event_new_flush_start());
  gst_element_send_event(pipeline, gst_event_new_flush_stop(TRUE));
}

// The audio that the sink takes from now on counts as the stream's recovery.
void AudioMonitorImp::FlushAfterError() {
  _pipelineContextQ->MarkErrorFlush();
  _pipelineThreadQ->Post([pipeline = _pipeline, contextSp = _pipelineContextQ] {
    PipelineThread_FlushAfterError(pipeline, *contextSp);
  });
}

// A flush makes the sink preroll again before the pipeline plays on, and a pipeline that has seen
// an error does not play on by itself (the bin keeps the error as the result of its state change):
// it would stay paused, and the monitor silent. So the pipeline is set to PLAYING again.
void AudioMonitorImp::PipelineThread_FlushAfterError(GstElement* pipeline, PipelineContext& context) {
  PipelineThread_SendFlush(pipeline);
  // Audio from before the flush does not count; what comes once the flush is done does, while the
  // pipeline is set to PLAYING too.
  context.MarkErrorFlush();
  DebugLog("Tamsel::AudioMonitorImp::Flush: Pipeline flushed");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

void AudioMonitorImp::PipelineMutexLocked_ApplyVolume(const Config& config) {
  AudioMonitorVolume volume = MakeAudioMonitorVolume(config.volume);
  g_object_set(_audioVolume, "volume", volume.linear, nullptr);
  _isMuted = volume.isMuted;
}

void AudioMonitorImp::HandleError(const Command& command) {
  // An error of a pipeline that is gone already.
  if (!_pipeline || command.pipelineId != _pipelineId) return;
  DebugLog("Tamsel::AudioMonitorImp::Error: {}", command.text);
  if (!_pipelineContextQ->HasSinkReceivedAudio()) {
    // The sink refused the audio before playing any: the device cannot play it (it is gone, or does
    // not take this format). Flushing would only bring the same error with the next push.
    DebugLog("Tamsel::AudioMonitorImp::Error: The device cannot play; the monitor stops");
  } else {
    if (_pipelineContextQ->HasSinkTakenAudioSinceErrorFlush()) _errorFlushCount = 0;
    if (_errorFlushCount < kMaxErrorFlushes) {
      _errorFlushCount += 1;
      FlushAfterError();
      return;
    }
    DebugLog("Tamsel::AudioMonitorImp::Error: The stream keeps failing; the monitor stops");
  }
  Stop();
  _state = State::Stopped;
}

void AudioMonitorImp::RecalculateLatency(const Command& command) {
  if (!_pipeline || command.pipelineId != _pipelineId) return;
  _pipelineThreadQ->Post([pipeline = _pipeline] { gst_bin_recalculate_latency(GST_BIN(pipeline)); });
}

void AudioMonitorImp::PipelineMutexLocked_PushAudioBuffer(GstBuffer* buffer, GstClockTime runningTime) {
  Check(_pipeline);
  // Right after the start and after every flush (which resets the running time) the running time
  // is still below the sink's buffer time: such buffers are stamped 0, never a wrapped-around time.
  GstClockTime stamp = GST_CLOCK_TIME_IS_VALID(runningTime) && runningTime > _bufferTimeNs
                           ? runningTime - _bufferTimeNs
                           : 0;
  GST_BUFFER_PTS(buffer) = stamp;
  GST_BUFFER_DTS(buffer) = stamp;
  gst_app_src_push_buffer(GST_APP_SRC(_audioSource), gst_buffer_ref(buffer));
}

gboolean AudioMonitorImp::StaticHandleBusCall(GstBus*, GstMessage* message, gpointer contextVp) noexcept {
  auto& context = **static_cast<std::shared_ptr<PipelineContext>*>(contextVp);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_LATENCY: {
      // Recalculating asks the sink, whose lock pulsesink may keep for good once its server has
      // ended (it posts an error from a call made under that lock); this thread is shared with
      // the stream's pipelines, so the pipeline's own thread does it.
      std::lock_guard lock(context.mutex);
      if (context.monitorQ) context.monitorQ->LoopThread_HandleLatency(context.pipelineId);
      break;
    }
    case GST_MESSAGE_ERROR: {
      std::lock_guard lock(context.mutex);
      if (context.monitorQ) context.monitorQ->LoopThread_HandleError(message, context.pipelineId);
      break;
    }
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

void AudioMonitorImp::LoopThread_HandleError(GstMessage* message, int64_t pipelineId) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  Command command{CommandKind::HandleError, {}, {}, error ? error->message : "", pipelineId};
  g_clear_error(&error);
  g_free(debug);
  PostCommand(std::move(command));
}

void AudioMonitorImp::LoopThread_HandleLatency(int64_t pipelineId) {
  PostCommand({CommandKind::RecalculateLatency, {}, {}, {}, pipelineId});
}

GstPadProbeReturn AudioMonitorImp::StaticHandleBufferAtSink(GstPad*, GstPadProbeInfo*,
                                                            gpointer contextVp) noexcept {
  (*static_cast<std::shared_ptr<PipelineContext>*>(contextVp))->buffersAtSink += 1;
  return GST_PAD_PROBE_OK;
}

std::unique_ptr<AudioMonitor> CreateAudioMonitorUp(const char* pulseServerQ) {
  return std::make_unique<AudioMonitorImp>(pulseServerQ);
}

GstElement* RefAudioMonitorGstPipelineQForTesting(AudioMonitor& audioMonitor) {
  return dynamic_cast<AudioMonitorImp&>(audioMonitor).RefPipelineQ();
}

int CountAudioMonitorPipelineThreadsForTesting() { return sPipelineThreadCount; }

}  // namespace Tamsel
