#include "06-Common/Streamer.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MappedPages.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "01-Base1/ThreadWork.h"
#include "05-Base3/StreamKeyHelpers.h"
#include "06-Common/StreamerPipeline.h"
#include "06-Common/StreamerPipelineFeed.h"
#include "06-Common/StreamerTaskPool.h"
#include "StreamService/StreamUrlFetcher.h"

namespace Tamsel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a start may take to reach PLAYING, and a stop to reach NULL, before it counts as failed.
constexpr auto kStateChangeBound = 5s;
constexpr GstClockTime kStateQueryTimeout = 10 * GST_MSECOND;
// While a connection waits for confirmation, the command thread looks at it this often.
constexpr auto kConnectingPollInterval = 50ms;

constexpr std::string_view kSrtConnectionBrokenWarning = "Connection was broken. Trying to reconnect";

enum class CommandKind : int {
  Start = 0,
  UpdateConnectingStatus = 1,
  HandleStreamStart = 2,
  Stop = 3,
  UpdateBitrates = 4,
  UpdateFps = 5,
  UpdateVolume = 6,
  HandleLatency = 7,
  HandleError = 8,
  // The start of a looked-up stream key, once the service has answered with its URL.
  PerformLookedUpStart = 9,
};

struct Command {
  CommandKind kind = CommandKind::Start;
  Config config;
  double fps = 0.0;
  int64_t startId = 0;
  bool updateVideoBitrate = false;
  bool updateAudioBitrate = false;
  std::string errorMessage;
  std::string streamUrl;  // PerformLookedUpStart only
};

// Texts that must not reach a log or the user: the URL itself, the stream key, and every path
// segment and query value of the URL that could be (or hold) a key.
std::vector<std::string> MakeSecretTexts(const std::string& url, const std::string& streamKey) {
  std::vector<std::string> secrets;
  auto add = [&](std::string_view text) {
    if (text.size() >= 4) secrets.emplace_back(text);
  };
  add(url);
  add(streamKey);
  size_t schemeEnd = url.find("://");
  size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  size_t pathStart = url.find_first_of("/?", start);
  std::string_view rest = pathStart == std::string::npos ? std::string_view() : std::string_view(url).substr(pathStart);
  size_t position = 0;
  while (position < rest.size()) {
    size_t end = rest.find_first_of("/?&=", position + 1);
    std::string_view part = rest.substr(position + 1, end == std::string_view::npos ? rest.npos : end - position - 1);
    add(part);
    if (end == std::string_view::npos) break;
    position = end;
  }
  // Longest first, so that a text containing another is replaced whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace

class StreamerImp;

// What the bus watch of one pipeline knows. The loop thread reads it under its mutex; tearing the
// pipeline down clears `streamer` under the same mutex, which also waits out a handler that runs.
struct StreamerBusWatchContext {
  std::mutex mutex;
  StreamerImp* streamer = nullptr;
  int64_t startId = 0;
  bool isSrt = false;
  std::vector<std::string> secrets;
};

class StreamerImp : public virtual Streamer {
 public:
  StreamerImp(StreamerDelegate* delegate, std::unique_ptr<StreamUrlFetcher> streamUrlFetcherUp);
  ~StreamerImp() override;

  std::pair<int64_t, StreamingStatus> Start(const Config& config, double fps) override;
  StreamingStatus Stop() override;
  void PushFrame(const VideoFrame& videoFrame, const AudioFrame& audioFrame) override;
  void UpdateBitrates(const Config& config, bool updateVideoBitrate, bool updateAudioBitrate) override;
  void UpdateFps(double fps) override;
  void UpdateVolume(const Config& config) override;

  GstPipeline* RefGstPipelineQ();

 private:
  void PostCommand(const char* label, Command command);
  void FifoPostCommand(const char* label, Command command);

  void RunCommandThread();
  void RunCommand(Command& command);
  void HandleStartCommand(const Command& command);
  void HandleStreamUrlResult(const StreamUrlFetcher::Result& result, const Config& config, double fps,
                             int64_t startId);
  void PerformStartCommand(const Config& config, double fps, const std::string& streamUrl,
                           int64_t startId);
  void HandleUpdateConnectingStatusCommand(int64_t startId);
  void HandleStreamStartCommand(int64_t startId);
  void HandleStopCommand();
  // Ends and drops the pipeline; false when there was none.
  bool StopPipeline();
  void HandleUpdateBitratesCommand(const Command& command);
  void HandleUpdateFpsCommand(double fps);
  void HandleUpdateVolumeCommand(const Config& config);
  void HandleLatencyCommand();
  void Handle_HandleError_Command(const Command& command);

  void PipelineMutexLocked_InitPipeline(const Config& config, double fps, const std::string& streamUrl,
                                        StreamKeyProtocol protocol, int64_t startId);
  void PipelineMutexLocked_DeinitPipeline();
  bool PipelineMutexLocked_SetPlaying();
  bool PipelineMutexLocked_HasSrtSinkConnected();

  static gboolean StaticHandleBusCall(GstBus* bus, GstMessage* message, gpointer contextVp);
  void LoopThread_HandleBusMessage(GstMessage* message, const StreamerBusWatchContext& context);
  void LoopThread_HandleError(GstMessage* message, const StreamerBusWatchContext& context);
  void LoopThread_HandleWarning(GstMessage* message, const StreamerBusWatchContext& context);
  void LoopThread_HandleSrtConnectionBroken(const StreamerBusWatchContext& context);
  void LoopThread_HandleLatency();
  void LoopThread_HandleStreamStart(const StreamerBusWatchContext& context);

  // A start that a Stop posted after it has superseded: its reports are dropped.
  bool IsStartSuperseded(int64_t startId) const { return startId <= _supersededUpToStartId.load(); }
  void ReportProgress(int64_t startId, StreamingStartupProgress progress);
  void ReportStartupFailed(int64_t startId);

  StreamerDelegate* _delegate;
  std::atomic<int64_t> _nextStartId{1};
  // Every start id up to this one has a Stop posted after it.
  std::atomic<int64_t> _supersededUpToStartId{0};
  std::atomic<bool> _pipelineErrorFlag{false};

  // The streaming threads of every pipeline, kept from one to the next.
  StreamerNs::TaskPool _taskPool;

  // Lock order: _pipelineMutex, then a bus watch context's mutex, then _commandMutex.
  std::mutex _pipelineMutex;
  std::unique_ptr<StreamerNs::Pipeline> _pipelineQ;
  std::shared_ptr<StreamerBusWatchContext> _busWatchContextQ;
  // Copies and stamps the frames pushed into the current pipeline; exists with it.
  std::unique_ptr<StreamerNs::PipelineFeed> _feedQ;

  std::mutex _commandMutex;
  std::condition_variable _commandCondition;
  bool _quitting = false;
  std::deque<Command> _commands;
  bool _fetchingStreamUrl = false;
  std::optional<int64_t> _connectingStartIdQ;

  std::unique_ptr<StreamUrlFetcher> _streamUrlFetcherUp;
  std::thread _commandThread;
};

// --- construction ---------------------------------------------------------------------------

StreamerImp::StreamerImp(StreamerDelegate* delegate, std::unique_ptr<StreamUrlFetcher> streamUrlFetcherUp)
    : _delegate(delegate), _streamUrlFetcherUp(std::move(streamUrlFetcherUp)) {
  Check(_delegate);
  if (!_streamUrlFetcherUp) _streamUrlFetcherUp = CreateStreamUrlFetcherUp();
  _commandThread = std::thread([this] { RunCommandThread(); });
}

StreamerImp::~StreamerImp() {
  {
    std::lock_guard lock(_commandMutex);
    _quitting = true;
  }
  _commandCondition.notify_all();
  _commandThread.join();
  // Cancels a lookup still running and waits for an answer being delivered; no later answer
  // reaches this object.
  _streamUrlFetcherUp.reset();
  std::lock_guard lock(_pipelineMutex);
  if (_pipelineQ) PipelineMutexLocked_DeinitPipeline();
}

// --- public operations ----------------------------------------------------------------------

std::pair<int64_t, StreamingStatus> StreamerImp::Start(const Config& config, double fps) {
  Command command;
  command.kind = CommandKind::Start;
  command.config = config;
  command.fps = fps;
  command.startId = _nextStartId.fetch_add(1);
  int64_t startId = command.startId;
  PostCommand("StreamerImp::Start", std::move(command));
  return {startId, StreamingStatus::StartingUp};
}

StreamingStatus StreamerImp::Stop() {
  int64_t lastStartId = _nextStartId.load() - 1;
  int64_t superseded = _supersededUpToStartId.load();
  while (superseded < lastStartId && !_supersededUpToStartId.compare_exchange_weak(superseded, lastStartId)) {
  }
  Command command;
  command.kind = CommandKind::Stop;
  PostCommand("StreamerImp::Stop", std::move(command));
  return StreamingStatus::NotStreaming;
}

void StreamerImp::UpdateBitrates(const Config& config, bool updateVideoBitrate, bool updateAudioBitrate) {
  Command command;
  command.kind = CommandKind::UpdateBitrates;
  command.config = config;
  command.updateVideoBitrate = updateVideoBitrate;
  command.updateAudioBitrate = updateAudioBitrate;
  PostCommand("StreamerImp::UpdateBitrates", std::move(command));
}

void StreamerImp::UpdateFps(double fps) {
  Command command;
  command.kind = CommandKind::UpdateFps;
  command.fps = fps;
  PostCommand("StreamerImp::UpdateFps", std::move(command));
}

void StreamerImp::UpdateVolume(const Config& config) {
  Command command;
  command.kind = CommandKind::UpdateVolume;
  command.config = config;
  PostCommand("StreamerImp::UpdateVolume", std::move(command));
}

void StreamerImp::PushFrame(const VideoFrame& videoFrame, const AudioFrame& audioFrame) {
  std::lock_guard lock(_pipelineMutex);
  if (!_pipelineQ) return;
  // A failed pipeline waits, flushed, for its Stop; nothing more goes in.
  if (_pipelineErrorFlag.load()) return;
  // Before the pipeline plays, the frames are dropped.
  _feedQ->PushFrame(videoFrame, audioFrame);
}

GstPipeline* StreamerImp::RefGstPipelineQ() {
  std::lock_guard lock(_pipelineMutex);
  if (!_pipelineQ) return nullptr;
  return GST_PIPELINE(gst_object_ref(_pipelineQ->GetGstPipeline()));
}

// --- the command queue and thread -----------------------------------------------------------

void StreamerImp::PostCommand(const char* /*label*/, Command command) {
  {
    std::lock_guard lock(_commandMutex);
    _commands.push_back(std::move(command));
  }
  _commandCondition.notify_one();
}

void StreamerImp::FifoPostCommand(const char* /*label*/, Command command) {
  {
    std::lock_guard lock(_commandMutex);
    _commands.push_front(std::move(command));
  }
  _commandCondition.notify_one();
}

void StreamerImp::RunCommandThread() {
  SetThreadName("Tamsel:Streamer:Command");
  while (true) {
    Command command;
    {
      std::unique_lock lock(_commandMutex);
      auto canTakeCommand = [this] { return !_commands.empty() && !_fetchingStreamUrl; };
      if (_connectingStartIdQ) {
        auto deadline = Clock::now() + kConnectingPollInterval;
        _commandCondition.wait_until(lock, deadline, [&] { return _quitting || canTakeCommand(); });
        if (_quitting) break;
        if (!canTakeCommand()) {
          if (!_connectingStartIdQ) continue;
          command.kind = CommandKind::UpdateConnectingStatus;
          command.startId = *_connectingStartIdQ;
        } else {
          command = std::move(_commands.front());
          _commands.pop_front();
        }
      } else {
        _commandCondition.wait(lock, [&] { return _quitting || canTakeCommand(); });
        if (_quitting) break;
        command = std::move(_commands.front());
        _commands.pop_front();
      }
    }
    RunThreadWork("Tamsel::StreamerImp::RunCommandThread", [&] { RunCommand(command); });
  }
  // Queued commands are dropped; a running pipeline is stopped.
  bool hasPipeline = false;
  {
    std::lock_guard lock(_pipelineMutex);
    hasPipeline = static_cast<bool>(_pipelineQ);
  }
  if (hasPipeline) RunThreadWork("Tamsel::StreamerImp::RunCommandThread", [this] { HandleStopCommand(); });
}

void StreamerImp::RunCommand(Command& command) {
  switch (command.kind) {
    case CommandKind::Start:
      HandleStartCommand(command);
      break;
    case CommandKind::PerformLookedUpStart:
      PerformStartCommand(command.config, command.fps, command.streamUrl, command.startId);
      break;
    case CommandKind::UpdateConnectingStatus:
      HandleUpdateConnectingStatusCommand(command.startId);
      break;
    case CommandKind::HandleStreamStart:
      HandleStreamStartCommand(command.startId);
      break;
    case CommandKind::Stop:
      HandleStopCommand();
      break;
    case CommandKind::UpdateBitrates:
      HandleUpdateBitratesCommand(command);
      break;
    case CommandKind::UpdateFps:
      HandleUpdateFpsCommand(command.fps);
      break;
    case CommandKind::UpdateVolume:
      HandleUpdateVolumeCommand(command.config);
      break;
    case CommandKind::HandleLatency:
      HandleLatencyCommand();
      break;
    case CommandKind::HandleError:
      Handle_HandleError_Command(command);
      break;
  }
}

// --- start ----------------------------------------------------------------------------------

void StreamerImp::HandleStartCommand(const Command& command) {
  {
    std::lock_guard lock(_commandMutex);
    Check(!_fetchingStreamUrl);
  }
  if (!IsTamselStreamKey(command.config.streamKey.c_str())) {
    // The key is the stream URL itself (the hub has checked its domain).
    PerformStartCommand(command.config, command.fps,
                        ApplyUrlLatencyMsQzIfNeeded(command.config.streamKey, 0), command.startId);
    return;
  }
  {
    std::lock_guard lock(_commandMutex);
    _fetchingStreamUrl = true;
  }
  Config config = command.config;
  double fps = command.fps;
  int64_t startId = command.startId;
  _streamUrlFetcherUp->Run(command.config.streamKey, "whip", 0, "auto", false,
                           [this, config, fps, startId](const StreamUrlFetcher::Result& result) {
                             HandleStreamUrlResult(result, config, fps, startId);
                           });
}

// On the main queue. The start itself runs on the command thread, ahead of every command that
// waited for the answer: a start can take seconds, which the main queue must not wait for.
void StreamerImp::HandleStreamUrlResult(const StreamUrlFetcher::Result& result, const Config& config,
                                        double fps, int64_t startId) {
  {
    std::lock_guard lock(_commandMutex);
    Check(_fetchingStreamUrl);
  }
  bool superseded = IsStartSuperseded(startId);
  if (!superseded && !result.ok) ReportStartupFailed(startId);
  {
    std::lock_guard lock(_commandMutex);
    if (!superseded && result.ok && result.streamUrlQ) {
      Command command;
      command.kind = CommandKind::PerformLookedUpStart;
      command.config = config;
      command.fps = fps;
      command.startId = startId;
      command.streamUrl = *result.streamUrlQ;
      _commands.push_front(std::move(command));
    }
    _fetchingStreamUrl = false;
  }
  _commandCondition.notify_one();
}

void StreamerImp::PerformStartCommand(const Config& config, double fps, const std::string& streamUrl,
                                      int64_t startId) {
  if (IsStartSuperseded(startId)) return;
  std::unique_lock pipelineLock(_pipelineMutex);
  try {
    StreamKeyProtocol protocol = StreamerNs::CheckDestinationProtocol(streamUrl);
    PipelineMutexLocked_InitPipeline(config, fps, streamUrl, protocol, startId);
  } catch (const StreamerNs::PipelineBuildError& error) {
    pipelineLock.unlock();
    DebugLog("Tamsel::StreamerImp::PerformStartCommand: Refused: {}", error.what());
    ReportStartupFailed(startId);
    Command command;
    command.kind = CommandKind::HandleError;
    command.startId = startId;
    command.errorMessage = error.what();
    FifoPostCommand("StreamerImp::PerformStartCommand", std::move(command));
    return;
  } catch (const CheckException&) {
    // An element that cannot be made; the check has logged it.
    pipelineLock.unlock();
    ReportStartupFailed(startId);
    return;
  }
  if (!PipelineMutexLocked_SetPlaying()) {
    pipelineLock.unlock();
    DebugLog("Tamsel::StreamerImp::PerformStartCommand: The pipeline did not start");
    ReportStartupFailed(startId);
    return;
  }
  bool needsConfirmation = _pipelineQ->IsSrt() || _pipelineQ->IsWhip();
  pipelineLock.unlock();

  {
    std::lock_guard lock(_commandMutex);
    if (needsConfirmation) {
      _connectingStartIdQ = startId;
    } else {
      _connectingStartIdQ.reset();
    }
  }
  ReportProgress(startId, needsConfirmation ? StreamingStartupProgress::ReadyToReceiveFrames
                                            : StreamingStartupProgress::ReadyAndConnected);
}

void StreamerImp::PipelineMutexLocked_InitPipeline(const Config& config, double fps,
                                                   const std::string& streamUrl,
                                                   StreamKeyProtocol protocol, int64_t startId) {
  StreamerNs::EffectiveVideoEncoderKind encoderKind =
      StreamerNs::Select_EffectiveVideoEncoderKind_From_UserVideoEncoderKind(config.videoEncoder);
  Check(!_pipelineQ);
  _pipelineQ = StreamerNs::CreatePipelineUp(encoderKind, config.videoBitrate, fps, config.audioBitrate,
                                            config.volume, streamUrl, protocol, config.whipSimulcast);
  // The sources' threads, which each push wakes, wait for the pushing thread to give up the CPU.
  _taskPool.Adopt(_pipelineQ->GetGstPipeline(), {_pipelineQ->GetVideoSource(), _pipelineQ->GetAudioSource()});
  _feedQ = std::make_unique<StreamerNs::PipelineFeed>(*_pipelineQ);

  auto context = std::make_shared<StreamerBusWatchContext>();
  context->streamer = this;
  context->startId = startId;
  context->isSrt = _pipelineQ->IsSrt();
  context->secrets = MakeSecretTexts(streamUrl, config.streamKey);
  _busWatchContextQ = context;
  // The command thread has no context of its own, so the watch lands on the default context that
  // the GLib loop thread runs.
  GstBus* bus = gst_pipeline_get_bus(_pipelineQ->GetGstPipeline());
  gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, &StaticHandleBusCall,
                         new std::shared_ptr<StreamerBusWatchContext>(context), [](gpointer data) {
                           delete static_cast<std::shared_ptr<StreamerBusWatchContext>*>(data);
                         });
  gst_object_unref(bus);
}

// PLAYING, bounded: a pipeline that reports failure without an error, or never gets there, counts
// as failed after kStateChangeBound instead of holding the pipeline mutex for ever.
bool StreamerImp::PipelineMutexLocked_SetPlaying() {
  GstElement* pipeline = GST_ELEMENT(_pipelineQ->GetGstPipeline());
  auto deadline = Clock::now() + kStateChangeBound;
  _pipelineErrorFlag.store(false);
  GstStateChangeReturn result = gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline, &state, nullptr, kStateQueryTimeout);
  while (result == GST_STATE_CHANGE_FAILURE) {
    if (_pipelineErrorFlag.load() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
    result = gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  while (state != GST_STATE_PAUSED && state != GST_STATE_PLAYING) {
    if (_pipelineErrorFlag.load() || Clock::now() >= deadline) return false;
    gst_element_get_state(pipeline, &state, nullptr, kStateQueryTimeout);
  }
  return true;
}

void StreamerImp::ReportProgress(int64_t startId, StreamingStartupProgress progress) {
  if (IsStartSuperseded(startId)) return;
  _delegate->Streamer_HandleStreamingStartupProgress(startId, progress);
}

void StreamerImp::ReportStartupFailed(int64_t startId) {
  if (IsStartSuperseded(startId)) return;
  _delegate->Streamer_HandleStreamingStartupFailed(startId);
}

// --- connection confirmation ----------------------------------------------------------------

void StreamerImp::HandleUpdateConnectingStatusCommand(int64_t startId) {
  std::lock_guard pipelineLock(_pipelineMutex);
  if (!_pipelineQ || !_pipelineQ->IsSrt()) return;
  if (!PipelineMutexLocked_HasSrtSinkConnected()) return;
  {
    std::lock_guard lock(_commandMutex);
    if (_connectingStartIdQ != startId) return;
    _connectingStartIdQ.reset();
  }
  ReportProgress(startId, StreamingStartupProgress::Connected);
}

bool StreamerImp::PipelineMutexLocked_HasSrtSinkConnected() {
  GstElement* srtSink = _pipelineQ->GetSrtSinkQ();
  Check(srtSink);
  GstStructure* stats = nullptr;
  g_object_get(srtSink, "stats", &stats, nullptr);
  if (!stats) return false;
  gint64 packetsSent = 0;
  bool connected = gst_structure_get_int64(stats, "packets-sent", &packetsSent) && packetsSent > 0;
  gst_structure_free(stats);
  return connected;
}

void StreamerImp::HandleStreamStartCommand(int64_t startId) {
  std::lock_guard pipelineLock(_pipelineMutex);
  if (!_pipelineQ || !_pipelineQ->IsWhip()) return;
  {
    std::lock_guard lock(_commandMutex);
    if (_connectingStartIdQ != startId) return;
    _connectingStartIdQ.reset();
  }
  ReportProgress(startId, StreamingStartupProgress::Connected);
}

// --- stop -----------------------------------------------------------------------------------

void StreamerImp::HandleStopCommand() {
  if (!StopPipeline()) return;
  // The encoders have closed. What they freed through malloc would stay resident in their threads'
  // arenas until the next stream: the editor gets it back now. Outside the pipeline mutex, which
  // the muxer's pushes take, because the walk over the arenas takes milliseconds.
  GiveBackFreeHeapPages();
}

bool StreamerImp::StopPipeline() {
  std::lock_guard pipelineLock(_pipelineMutex);
  {
    std::lock_guard lock(_commandMutex);
    _connectingStartIdQ.reset();
  }
  if (!_pipelineQ) return false;
  GstElement* pipeline = GST_ELEMENT(_pipelineQ->GetGstPipeline());
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline, &state, nullptr, kStateQueryTimeout);
  if (state == GST_STATE_PLAYING) {
    gst_app_src_end_of_stream(GST_APP_SRC(_pipelineQ->GetAudioSource()));
    gst_app_src_end_of_stream(GST_APP_SRC(_pipelineQ->GetVideoSource()));
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  auto deadline = Clock::now() + kStateChangeBound;
  do {
    gst_element_get_state(pipeline, &state, nullptr, kStateQueryTimeout);
  } while (state != GST_STATE_NULL && Clock::now() < deadline);
  PipelineMutexLocked_DeinitPipeline();
  return true;
}

void StreamerImp::PipelineMutexLocked_DeinitPipeline() {
  Check(_pipelineQ);
  GstBus* bus = gst_pipeline_get_bus(_pipelineQ->GetGstPipeline());
  gst_bus_remove_watch(bus);
  gst_object_unref(bus);
  if (_busWatchContextQ) {
    // Waits for a bus handler that runs right now; later ones find no streamer.
    std::lock_guard lock(_busWatchContextQ->mutex);
    _busWatchContextQ->streamer = nullptr;
  }
  _busWatchContextQ.reset();
  _feedQ.reset();
  _pipelineQ.reset();
}

// --- settings -------------------------------------------------------------------------------

void StreamerImp::HandleUpdateBitratesCommand(const Command& command) {
  std::lock_guard pipelineLock(_pipelineMutex);
  if (!_pipelineQ) return;
  if (command.updateVideoBitrate) _pipelineQ->SetVideoBitrate(command.config.videoBitrate);
  if (command.updateAudioBitrate) _pipelineQ->SetAudioBitrate(command.config.audioBitrate);
}

void StreamerImp::HandleUpdateFpsCommand(double fps) {
  std::lock_guard pipelineLock(_pipelineMutex);
  if (_pipelineQ) _pipelineQ->SetFps(fps);
}

void StreamerImp::HandleUpdateVolumeCommand(const Config& config) {
  std::lock_guard pipelineLock(_pipelineMutex);
  if (_pipelineQ) _pipelineQ->SetVolume(config.volume);
}

void StreamerImp::HandleLatencyCommand() {
  std::lock_guard pipelineLock(_pipelineMutex);
  if (_pipelineQ) gst_bin_recalculate_latency(GST_BIN(_pipelineQ->GetGstPipeline()));
}

void StreamerImp::Handle_HandleError_Command(const Command& command) {
  {
    std::lock_guard pipelineLock(_pipelineMutex);
    if (_pipelineQ) {
      GstElement* pipeline = GST_ELEMENT(_pipelineQ->GetGstPipeline());
      gst_element_send_event(pipeline, gst_event_new_flush_start());
      gst_element_send_event(pipeline, gst_event_new_flush_stop(TRUE));
    }
  }
  // The hub answers with a Stop; after a Stop of its own the user has nothing to hear about.
  if (IsStartSuperseded(command.startId)) return;
  _delegate->Streamer_HandleError(command.errorMessage);
}

// --- the bus, on the GLib loop thread -------------------------------------------------------

gboolean StreamerImp::StaticHandleBusCall(GstBus* /*bus*/, GstMessage* message, gpointer contextVp) {
  const auto& context = *static_cast<std::shared_ptr<StreamerBusWatchContext>*>(contextVp);
  try {
    std::lock_guard lock(context->mutex);
    if (context->streamer) context->streamer->LoopThread_HandleBusMessage(message, *context);
  } catch (...) {
    // Nothing may unwind into GLib; a failed check has already logged itself.
  }
  return TRUE;
}

void StreamerImp::LoopThread_HandleBusMessage(GstMessage* message, const StreamerBusWatchContext& context) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
      LoopThread_HandleError(message, context);
      break;
    case GST_MESSAGE_WARNING:
      LoopThread_HandleWarning(message, context);
      break;
    case GST_MESSAGE_LATENCY:
      LoopThread_HandleLatency();
      break;
    case GST_MESSAGE_STREAM_START:
      LoopThread_HandleStreamStart(context);
      break;
    default:
      break;
  }
}

void StreamerImp::LoopThread_HandleError(GstMessage* message, const StreamerBusWatchContext& context) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  std::string text = Redact(error ? error->message : "", context.secrets);
  g_clear_error(&error);
  g_free(debug);
  DebugLog("Tamsel::StreamerImp::LoopThread_HandleError: Error: {}", text);
  _pipelineErrorFlag.store(true);
  Command command;
  command.kind = CommandKind::HandleError;
  command.startId = context.startId;
  command.errorMessage = std::move(text);
  FifoPostCommand("StreamerImp::LoopThread_HandleError", std::move(command));
}

void StreamerImp::LoopThread_HandleWarning(GstMessage* message, const StreamerBusWatchContext& context) {
  GstObject* source = GST_MESSAGE_SRC(message);
  if (!source || std::string_view(GST_OBJECT_NAME(source) ? GST_OBJECT_NAME(source) : "") != "streamer-sink")
    return;
  if (!context.isSrt) return;
  GError* warning = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_warning(message, &warning, &debug);
  bool broken = warning && warning->message && std::string_view(warning->message) == kSrtConnectionBrokenWarning;
  g_clear_error(&warning);
  g_free(debug);
  if (broken) LoopThread_HandleSrtConnectionBroken(context);
}

void StreamerImp::LoopThread_HandleSrtConnectionBroken(const StreamerBusWatchContext& context) {
  DebugLog("Tamsel::StreamerImp::LoopThread_HandleSrtConnectionBroken: Assuming bad stream key");
  Command command;
  command.kind = CommandKind::HandleError;
  command.startId = context.startId;
  command.errorMessage = "SRT connection broken";
  FifoPostCommand("StreamerImp::LoopThread_HandleSrtConnectionBroken", std::move(command));
}

void StreamerImp::LoopThread_HandleLatency() {
  Command command;
  command.kind = CommandKind::HandleLatency;
  PostCommand("StreamerImp::LoopThread_HandleLatency", std::move(command));
}

// The message names the start whose pipeline posted it: one still queued when that pipeline was
// stopped must not confirm the next start before its endpoint has even seen an offer.
void StreamerImp::LoopThread_HandleStreamStart(const StreamerBusWatchContext& context) {
  Command command;
  command.kind = CommandKind::HandleStreamStart;
  command.startId = context.startId;
  PostCommand("StreamerImp::LoopThread_HandleStreamStart", std::move(command));
}

// --- factories ------------------------------------------------------------------------------

std::unique_ptr<Streamer> CreateStreamerUp(StreamerDelegate* delegate,
                                           std::unique_ptr<StreamUrlFetcher> streamUrlFetcherUp) {
  return std::make_unique<StreamerImp>(delegate, std::move(streamUrlFetcherUp));
}

GstPipeline* RefStreamerGstPipelineQForTesting(Streamer& streamer) {
  return dynamic_cast<StreamerImp&>(streamer).RefGstPipelineQ();
}

}  // namespace Tamsel
