#include "06-Common/VideoMonitorPipeline-Avid.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/videooverlay.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "01-Base1/ThreadWork.h"
#include "01-Base1/XcbReply-Linux.h"
#include "02-Frame/VideoFrameGstBufferPool.h"
#include "04-Monitors/NativeScreen-Linux.h"
#include "06-Common/XlibErrorHandler-Linux.h"

namespace Tamsel {

class VideoMonitorPipelineImp;

namespace {

using namespace std::chrono_literals;

// A start tries this often to reach PLAYING, pausing in between, then asks this often (each time
// waiting up to kStateQueryTimeout) whether the pipeline has got as far as PAUSED.
constexpr int kMaxPlayingAttempts = 11;
constexpr auto kPlayingRetryPause = 10ms;
constexpr int kMaxStartStateQueries = 11;
constexpr GstClockTime kStateQueryTimeout = 10 * GST_MSECOND;
// A stop gives the pipeline this many queries to reach NULL (it normally gets there at once).
constexpr int kMaxStopStateQueries = 100;

// The window needs a moment after it appears before a picture drawn into it shows.
constexpr auto kWindowAppearedRepaintDelay = 100ms;

// The editor's pictures wait for their tick here: the preloaded batch at the start of playback,
// then about one per period. A tick shows the oldest, and a fourth picture pushes the oldest out,
// so that at most two wait behind the one shown. Pictures that piled up while the ticks or the
// pictures were held up (the pipeline's start, a stall) would otherwise be shown one per tick, and
// the monitor would stay that far behind the editor for good; this way the next tick jumps over
// them, as a live monitor does, and no more than three pooled 8 MB pictures are held.
constexpr size_t kMaxQueuedVideoFrames = 3;

constexpr int kPictureWidth = 1920;
constexpr int kPictureHeight = 1080;
constexpr int kFramesPerSecond = 60;
// The source holds this many pictures before it would make a push wait (its thread normally hands
// each one on at once). Pictures go in only while the pipeline has room (below), which keeps the
// source below this even while the pipeline does not play.
constexpr guint64 kSourcePictureCapacity = 3;
constexpr guint64 kPictureByteCount = guint64{4} * kPictureWidth * kPictureHeight;

// A picture goes into the pipeline only while fewer than this many wait in it (in the source and
// the queue element) for the sink. The sink takes the next picture as soon as it has drawn one, so
// one waiting picture keeps a sink that keeps up fed, and any more would only be drawn a period
// later each. A sink that starts, stalls or draws slower than the ticks thus finds the newest
// picture when it comes to take one, not a backlog that it would show late for good. The queue
// element's own bounds (about a dozen pictures) would not keep one from piling up: pictures come
// only as fast as the sink takes them, so a queue that has once filled never drains.
constexpr guint kMaxPicturesWaitingForSink = 1;
// A pipeline that has taken no picture for this many ticks in a row (about a second) is logged.
constexpr int kTicksWithoutRoomBeforeLog = 30;

enum class CommandKind : int {
  Start = 0,
  Stop = 1,
  HandleWindowAppeared = 2,
  HandleError = 3,
};

struct Command {
  CommandKind kind = CommandKind::Start;
  VideoMonitorWindowHandle handle;  // Start
  std::string text;                 // HandleError
};

// What the bus watch of one pipeline knows. The loop thread reads it under its mutex (the bus
// mutex); taking a pipeline down clears it under the same mutex, which also waits out a handler
// that runs.
struct BusWatchContext {
  std::mutex mutex;
  VideoMonitorPipelineImp* owner = nullptr;
  GstElement* pipeline = nullptr;
};

// One built pipeline: the bin, owned here, and its nine elements, owned by the bin.
struct MonitorGstPipeline {
  GstElement* pipeline = nullptr;
  GstElement* logger = nullptr;
  GstElement* videoSource = nullptr;
  GstElement* videoQueue = nullptr;
  GstElement* videoSourceResolutionCaps = nullptr;
  GstElement* videoSourceCaps = nullptr;
  GstElement* videoRate = nullptr;
  GstElement* videoConvertScale = nullptr;
  GstElement* videoConvertScaleCaps = nullptr;
  GstElement* videoMonitorSink = nullptr;
  std::shared_ptr<BusWatchContext> busContext;
  // Ticks in a row at which the last picture found no room, so that a pipeline that takes no
  // pictures is logged once.
  int ticksWithoutRoom = 0;

  // In the order in which they were made.
  std::array<GstElement*, 9> Elements() const {
    return {logger, videoSource, videoQueue, videoSourceResolutionCaps, videoSourceCaps,
            videoRate, videoConvertScale, videoConvertScaleCaps, videoMonitorSink};
  }
};

GstElement* MakeElementQ(const char* factoryName, const char* name) {
  GstElement* element = gst_element_factory_make(factoryName, name);
  if (!element) {
    DebugLog("Tamsel::VideoMonitorPipelineImp::MakeElementQ: There is no element {} for {}", factoryName, name);
  }
  return element;
}

// Whether the X server of the desktop's display says that `windowId` is no window (any more). A
// server that cannot be asked says nothing.
bool IsKnownNotToBeAWindow(uint32_t windowId) {
  std::shared_ptr<X11Connection> connectionQ = OpenX11ConnectionSpQ(nullptr);
  if (!connectionQ) return false;
  xcb_generic_error_t* errorQ = nullptr;
  XcbReplyUp<xcb_get_window_attributes_reply_t> replyQ(xcb_get_window_attributes_reply(
      connectionQ->Get(), xcb_get_window_attributes(connectionQ->Get(), windowId), &errorQ));
  XcbReplyUp<xcb_generic_error_t> errorUp(errorQ);
  return errorUp != nullptr;
}

// The OpenGL sink, for a view that is a window. Given a view that is not, the sink would go on
// after its failed requests with sizes it never read (and crash on them); such a view fails the
// start instead. A view that goes away later only fails the sink's requests.
GstElement* MakeGlImageSinkQ(VideoMonitorWindowHandle handle) {
  if (handle.contentViewId != 0 && IsKnownNotToBeAWindow(handle.contentViewId)) {
    DebugLog("Tamsel::VideoMonitorPipelineImp::MakeGlImageSinkQ: The monitor window's view 0x{:x} is no window; "
             "the monitor stays stopped",
             handle.contentViewId);
    return nullptr;
  }
  return MakeElementQ("glimagesink", nullptr);
}

void SetCaps(GstElement* capsFilter, GstCaps* caps) {
  g_object_set(capsFilter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

void RecycleVideoFrames(std::deque<VideoFrame>* videoFrames) {
  for (VideoFrame& videoFrame : *videoFrames) RecycleVideoFrame(std::move(videoFrame));
  videoFrames->clear();
}

void RecycleVideoFrameQ(std::optional<VideoFrame>* videoFrameQ) {
  if (*videoFrameQ) RecycleVideoFrame(std::move(**videoFrameQ));
  videoFrameQ->reset();
}

GstState QueryState(GstElement* element, GstClockTime timeout) {
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(element, &state, nullptr, timeout);
  return state;
}

}  // namespace

class VideoMonitorPipelineImp : public virtual VideoMonitorPipeline {
 public:
  VideoMonitorPipelineImp(VideoMonitorPipelineDelegate* delegate, VideoMonitorSinkFactory makeSink);
  ~VideoMonitorPipelineImp() override;

  void Start() override;
  void Stop() override;
  void PushVideoFrame(VideoFrame videoFrame) override;
  void HandleVideoMonitorWindowAppeared() override;
  void HandleClockTick() override;

  VideoMonitorPipelineSnapshot MakeSnapshot();
  GstPipeline* RefGstPipelineQ();

 private:
  void PostCommand(Command command);
  void FifoPostCommand(Command command);
  void RunCommandThread();
  void RunCommand(const Command& command);

  void HandleStartCommand(VideoMonitorWindowHandle handle);
  void HandleStopCommand();
  void HandleWindowAppearedCommand();
  void HandleErrorCommand(const std::string& text);

  std::unique_ptr<MonitorGstPipeline> InitPipelineQ(VideoMonitorWindowHandle handle);
  bool InitVideoPipeline(MonitorGstPipeline* pipeline, VideoMonitorWindowHandle handle);
  static bool SetPlaying(const MonitorGstPipeline& pipeline);
  static void DisownBusWatch(MonitorGstPipeline& pipeline);
  static void StopAndDeinitPipeline(std::unique_ptr<MonitorGstPipeline> pipeline);
  static void DeinitPipeline(std::unique_ptr<MonitorGstPipeline> pipeline);

  bool PipelineMutexLocked_PushLastVideoFrameIfWaiting();
  bool PipelineMutexLocked_HasRoomForPicture();
  void PipelineMutexLocked_PushVideoFrameIntoGstreamerPipeline(const VideoFrame& videoFrame);

  static gboolean StaticHandleBusCall(GstBus* bus, GstMessage* message, gpointer contextVp) noexcept;
  static GstBusSyncReply StaticHandleBusSyncMessage(GstBus* bus, GstMessage* message,
                                                    gpointer handleVp) noexcept;
  void LoopThread_HandleError(GstMessage* message, GstElement* pipeline);
  static void LoopThread_Flush(GstElement* pipeline);

  VideoMonitorPipelineDelegate* _delegate;
  VideoMonitorSinkFactory _makeSink;
  // Every shown picture is one copy, into memory that the previous copies used.
  VideoFrameGstBufferPool _picturePool;
  // Start commands posted whose handling has not finished yet.
  std::atomic<size_t> _pendingStarts{0};

  // Lock order: _pipelineMutex, then a bus watch context's mutex, then _commandMutex. Nothing
  // sleeps or waits for the pipeline while holding _pipelineMutex.
  std::mutex _pipelineMutex;
  std::deque<VideoFrame> _videoFrames;           // oldest first
  std::optional<VideoFrame> _lastVideoFrameQ;    // the picture last shown
  // The last picture waits for room in the pipeline, to be shown (again).
  bool _isLastVideoFrameWaiting = false;
  std::unique_ptr<MonitorGstPipeline> _pipelineQ;  // a pipeline that plays (or is PAUSED)

  std::mutex _commandMutex;
  std::condition_variable _commandCondition;
  bool _shouldStop = false;
  std::deque<Command> _commands;
  std::thread _commandThread;
};

// --- construction ---------------------------------------------------------------------------

VideoMonitorPipelineImp::VideoMonitorPipelineImp(VideoMonitorPipelineDelegate* delegate,
                                                 VideoMonitorSinkFactory makeSink)
    : _delegate(delegate), _makeSink(std::move(makeSink)) {
  Check(_delegate);
  // The sink's own Xlib connections are opened by its pipelines, all made after this: a view that
  // is no longer a window then fails the sink's requests instead of ending the process.
  InstallXlibErrorHandlerOnce();
  _commandThread = std::thread([this] { RunCommandThread(); });
}

VideoMonitorPipelineImp::~VideoMonitorPipelineImp() {
  {
    std::lock_guard lock(_commandMutex);
    _shouldStop = true;
  }
  _commandCondition.notify_all();
  // The thread drops the commands still queued and stops a running pipeline.
  _commandThread.join();
  std::lock_guard lock(_pipelineMutex);
  RecycleVideoFrames(&_videoFrames);
  RecycleVideoFrameQ(&_lastVideoFrameQ);
}

// --- operations -----------------------------------------------------------------------------

void VideoMonitorPipelineImp::Start() {
  VideoMonitorWindowHandle handle = _delegate->VideoMonitorPipeline_GetVideoMonitorWindowHandle();
  // Counted at once, without _pipelineMutex: pictures pushed from now on wait for this start.
  ++_pendingStarts;
  PostCommand(Command{CommandKind::Start, handle, {}});
}

void VideoMonitorPipelineImp::Stop() { PostCommand(Command{CommandKind::Stop, {}, {}}); }

void VideoMonitorPipelineImp::HandleVideoMonitorWindowAppeared() {
  PostCommand(Command{CommandKind::HandleWindowAppeared, {}, {}});
}

void VideoMonitorPipelineImp::PushVideoFrame(VideoFrame videoFrame) {
  std::lock_guard lock(_pipelineMutex);
  if (!_pipelineQ && _pendingStarts.load() == 0) {
    RecycleVideoFrame(std::move(videoFrame));
    return;
  }
  // A picture the editor shows while stepping single frames is the next one shown, without backlog.
  if (videoFrame.IsSendroRoleSingleFrame()) RecycleVideoFrames(&_videoFrames);
  _videoFrames.push_back(std::move(videoFrame));
  while (_videoFrames.size() > kMaxQueuedVideoFrames) {
    RecycleVideoFrame(std::move(_videoFrames.front()));
    _videoFrames.pop_front();
  }
}

// The tick's picture becomes the last one and goes into the pipeline if it has room; otherwise it
// waits for a later tick, and a newer picture that comes first replaces it. A single-frame picture
// too: the pictures already in the pipeline are drawn before it either way, and steps that came
// while the sink stalls must not pile up behind them. An empty queue leaves the window showing the
// last picture, or the one that still waits for room.
void VideoMonitorPipelineImp::HandleClockTick() {
  std::lock_guard lock(_pipelineMutex);
  if (!_pipelineQ) return;
  if (!_videoFrames.empty()) {
    RecycleVideoFrameQ(&_lastVideoFrameQ);
    _lastVideoFrameQ.emplace(std::move(_videoFrames.front()));
    _videoFrames.pop_front();
    _isLastVideoFrameWaiting = true;
  }
  MonitorGstPipeline& pipeline = *_pipelineQ;
  if (!_isLastVideoFrameWaiting || PipelineMutexLocked_PushLastVideoFrameIfWaiting()) {
    pipeline.ticksWithoutRoom = 0;
  } else if (++pipeline.ticksWithoutRoom == kTicksWithoutRoomBeforeLog) {
    DebugLog("Tamsel::VideoMonitorPipelineImp::HandleClockTick: The pipeline does not take its pictures; "
             "pictures are dropped until it does");
  }
}

// Whether the last picture went into the pipeline (which must exist).
bool VideoMonitorPipelineImp::PipelineMutexLocked_PushLastVideoFrameIfWaiting() {
  if (!_lastVideoFrameQ || !_isLastVideoFrameWaiting || !PipelineMutexLocked_HasRoomForPicture()) return false;
  PipelineMutexLocked_PushVideoFrameIntoGstreamerPipeline(*_lastVideoFrameQ);
  _isLastVideoFrameWaiting = false;
  return true;
}

// A picture that passes from the source to the queue element is counted by neither for a moment,
// so that one more may go in then. The source thus never gets near its capacity, at which a push
// would wait for a pipeline that does not play.
bool VideoMonitorPipelineImp::PipelineMutexLocked_HasRoomForPicture() {
  const MonitorGstPipeline& pipeline = *_pipelineQ;
  guint queuedCount = 0;
  g_object_get(pipeline.videoQueue, "current-level-buffers", &queuedCount, nullptr);
  const guint64 sourceCount = gst_app_src_get_current_level_buffers(GST_APP_SRC(pipeline.videoSource));
  return sourceCount + queuedCount < kMaxPicturesWaitingForSink;
}

void VideoMonitorPipelineImp::PipelineMutexLocked_PushVideoFrameIntoGstreamerPipeline(
    const VideoFrame& videoFrame) {
  Check(videoFrame.IsPresent());
  // No timestamps: the sink shows each picture as it comes.
  GstAppSrc* source = GST_APP_SRC(_pipelineQ->videoSource);
  gst_app_src_push_buffer(source, _picturePool.CreateGstBufferVpFromVideoFrame(videoFrame));
}

// --- the command queue and thread -----------------------------------------------------------

void VideoMonitorPipelineImp::PostCommand(Command command) {
  {
    std::lock_guard lock(_commandMutex);
    _commands.push_back(std::move(command));
  }
  _commandCondition.notify_one();
}

void VideoMonitorPipelineImp::FifoPostCommand(Command command) {
  {
    std::lock_guard lock(_commandMutex);
    _commands.push_front(std::move(command));
  }
  _commandCondition.notify_one();
}

void VideoMonitorPipelineImp::RunCommandThread() {
  // The same name as the streamer's command thread.
  SetThreadName("Tamsel:Streamer:Command");
  while (true) {
    Command command;
    {
      std::unique_lock lock(_commandMutex);
      _commandCondition.wait(lock, [this] { return _shouldStop || !_commands.empty(); });
      if (_shouldStop) break;
      command = std::move(_commands.front());
      _commands.pop_front();
    }
    RunThreadWork("Tamsel::VideoMonitorPipelineImp::RunCommandThread", [&] { RunCommand(command); });
  }
  RunThreadWork("Tamsel::VideoMonitorPipelineImp::RunCommandThread", [this] { HandleStopCommand(); });
}

void VideoMonitorPipelineImp::RunCommand(const Command& command) {
  switch (command.kind) {
    case CommandKind::Start:
      HandleStartCommand(command.handle);
      break;
    case CommandKind::Stop:
      HandleStopCommand();
      break;
    case CommandKind::HandleWindowAppeared:
      HandleWindowAppearedCommand();
      break;
    case CommandKind::HandleError:
      HandleErrorCommand(command.text);
      break;
  }
}

// --- start and stop -------------------------------------------------------------------------

void VideoMonitorPipelineImp::HandleStartCommand(VideoMonitorWindowHandle handle) {
  {
    std::lock_guard lock(_pipelineMutex);
    Check(!_pipelineQ);
  }
  // Built and started without _pipelineMutex: pushes and ticks go on meanwhile (pictures queue for
  // the pending start).
  std::unique_ptr<MonitorGstPipeline> pipelineQ = InitPipelineQ(handle);
  bool isStarted = pipelineQ && SetPlaying(*pipelineQ);
  if (pipelineQ && !isStarted) {
    DebugLog("Tamsel::VideoMonitorPipelineImp::HandleStartCommand: The pipeline did not start");
    StopAndDeinitPipeline(std::move(pipelineQ));
  }
  std::lock_guard lock(_pipelineMutex);
  if (isStarted) {
    _pipelineQ = std::move(pipelineQ);
  } else {
    // The monitor stays stopped until the next start.
    RecycleVideoFrames(&_videoFrames);
  }
  --_pendingStarts;
}

std::unique_ptr<MonitorGstPipeline> VideoMonitorPipelineImp::InitPipelineQ(VideoMonitorWindowHandle handle) {
  auto pipeline = std::make_unique<MonitorGstPipeline>();
  pipeline->pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("videomonitor-pipeline")));
  pipeline->busContext = std::make_shared<BusWatchContext>();
  pipeline->busContext->owner = this;
  pipeline->busContext->pipeline = pipeline->pipeline;

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline->pipeline));
  // The command thread has no context of its own, so the watch lands on the default context that
  // GStreamer support's loop thread runs.
  gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, &StaticHandleBusCall,
                         new std::shared_ptr<BusWatchContext>(pipeline->busContext), [](gpointer data) {
                           delete static_cast<std::shared_ptr<BusWatchContext>*>(data);
                         });
  // The sink asks for its window on a streaming thread and must have the answer before it draws.
  gst_bus_set_sync_handler(bus, &StaticHandleBusSyncMessage,
                           reinterpret_cast<gpointer>(static_cast<guintptr>(handle.contentViewId)), nullptr);
  gst_object_unref(bus);

  pipeline->logger = MakeElementQ("identity", "videomonitor-logger");
  if (pipeline->logger) gst_bin_add(GST_BIN(pipeline->pipeline), pipeline->logger);
  if (!pipeline->logger || !InitVideoPipeline(pipeline.get(), handle)) {
    DeinitPipeline(std::move(pipeline));
    return nullptr;
  }
  return pipeline;
}

bool VideoMonitorPipelineImp::InitVideoPipeline(MonitorGstPipeline* pipeline, VideoMonitorWindowHandle handle) {
  GstBin* bin = GST_BIN(pipeline->pipeline);
  auto add = [bin](GstElement*& slot, GstElement* element) {
    if (!element) return false;
    slot = element;
    gst_bin_add(bin, element);
    return true;
  };
  GstElement* sink = _makeSink ? _makeSink() : MakeGlImageSinkQ(handle);
  if (sink) gst_object_set_name(GST_OBJECT(sink), "videomonitor-videoMonitorSink");
  bool isComplete =
      add(pipeline->videoSource, MakeElementQ("appsrc", "videomonitor-videoSource")) &&
      add(pipeline->videoQueue, MakeElementQ("queue", "videomonitor-videoQueuePreMux")) &&
      add(pipeline->videoSourceResolutionCaps,
          MakeElementQ("capsfilter", "videomonitor-videoSourceResolutionCaps")) &&
      add(pipeline->videoSourceCaps, MakeElementQ("capsfilter", "videomonitor-videoSourceCaps")) &&
      add(pipeline->videoRate, MakeElementQ("videorate", "videomonitor-videoRate")) &&
      add(pipeline->videoConvertScale, MakeElementQ("videoconvertscale", "videomonitor-videoConvertScale")) &&
      add(pipeline->videoConvertScaleCaps, MakeElementQ("capsfilter", "videomonitor-videoConvertScaleCaps")) &&
      add(pipeline->videoMonitorSink, sink);
  if (!isComplete) {
    // An element made but not added is still floating.
    if (sink && !pipeline->videoMonitorSink) gst_object_unref(gst_object_ref_sink(sink));
    return false;
  }

  // The source says what it sends, so that nothing downstream has to guess before the first picture.
  g_object_set(pipeline->videoSource, "stream-type", 0, "format", GST_FORMAT_TIME, "is-live", TRUE,
               "block", TRUE, "min-latency", gint64{0}, "max-latency", gint64{0}, "max-bytes",
               kSourcePictureCapacity * kPictureByteCount, nullptr);
  SetCaps(pipeline->videoSource,
          gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT, kPictureWidth,
                              "height", G_TYPE_INT, kPictureHeight, "framerate", GST_TYPE_FRACTION,
                              kFramesPerSecond, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                              "colorimetry", G_TYPE_STRING, "sRGB", nullptr));
  // Leaky downstream: when full, the oldest picture goes; the source never waits on it.
  g_object_set(pipeline->videoQueue, "max-size-buffers", 100u, "max-size-bytes", 100000000u,
               "max-size-time", guint64{1000000000}, "leaky", 2, nullptr);
  SetCaps(pipeline->videoSourceResolutionCaps,
          gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, kPictureWidth, "height", G_TYPE_INT,
                              kPictureHeight, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
  SetCaps(pipeline->videoSourceCaps,
          gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "colorimetry", G_TYPE_STRING,
                              "sRGB", "framerate", GST_TYPE_FRACTION, kFramesPerSecond, 1, nullptr));
  g_object_set(pipeline->videoRate, "skip-to-first", TRUE, "average-period", guint64{1000000},
               "max-duplication-time", guint64{1000000000}, nullptr);
  SetCaps(pipeline->videoConvertScaleCaps,
          gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, kPictureWidth, "height", G_TYPE_INT,
                              kPictureHeight, "framerate", GST_TYPE_FRACTION, kFramesPerSecond, 1,
                              "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));

  if (!gst_element_link_many(pipeline->videoSource, pipeline->videoQueue, pipeline->videoSourceResolutionCaps,
                             pipeline->videoSourceCaps, pipeline->videoRate, pipeline->videoConvertScale,
                             pipeline->videoConvertScaleCaps, pipeline->logger, pipeline->videoMonitorSink,
                             nullptr)) {
    DebugLog("Tamsel::VideoMonitorPipelineImp::InitVideoPipeline: The elements do not link");
    return false;
  }
  return true;
}

// PLAYING, bounded: a state change that fails is tried again a few times, and the pipeline must
// reach PAUSED at least within a few queries.
bool VideoMonitorPipelineImp::SetPlaying(const MonitorGstPipeline& pipeline) {
  for (int attempt = 1; gst_element_set_state(pipeline.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE;
       ++attempt) {
    if (attempt == kMaxPlayingAttempts) return false;
    std::this_thread::sleep_for(kPlayingRetryPause);
  }
  for (int query = 0; query < kMaxStartStateQueries; ++query) {
    GstState state = QueryState(pipeline.pipeline, kStateQueryTimeout);
    if (state == GST_STATE_PAUSED || state == GST_STATE_PLAYING) return true;
  }
  return false;
}

void VideoMonitorPipelineImp::HandleStopCommand() {
  // Its bus is disowned before the pipeline is taken away, so that once there is no pipeline none
  // of its messages (an error that comes while it stops) is handled or passed on. Only this thread
  // takes pipelines down, so the one found here lives until then; the disowning waits for a bus
  // handler that runs right now, without _pipelineMutex.
  MonitorGstPipeline* current = nullptr;
  {
    std::lock_guard lock(_pipelineMutex);
    current = _pipelineQ.get();
  }
  if (current) DisownBusWatch(*current);
  std::unique_ptr<MonitorGstPipeline> pipelineQ;
  {
    std::lock_guard lock(_pipelineMutex);
    pipelineQ = std::move(_pipelineQ);
    RecycleVideoFrames(&_videoFrames);
    RecycleVideoFrameQ(&_lastVideoFrameQ);
    _isLastVideoFrameWaiting = false;
  }
  if (pipelineQ) StopAndDeinitPipeline(std::move(pipelineQ));
}

void VideoMonitorPipelineImp::DisownBusWatch(MonitorGstPipeline& pipeline) {
  // Waits for a bus handler that runs right now; later messages of this pipeline are ignored.
  std::lock_guard lock(pipeline.busContext->mutex);
  pipeline.busContext->owner = nullptr;
  pipeline.busContext->pipeline = nullptr;
}

void VideoMonitorPipelineImp::StopAndDeinitPipeline(std::unique_ptr<MonitorGstPipeline> pipeline) {
  DisownBusWatch(*pipeline);
  GstElement* bin = pipeline->pipeline;
  if (QueryState(bin, kStateQueryTimeout) == GST_STATE_PLAYING) {
    gst_app_src_end_of_stream(GST_APP_SRC(pipeline->videoSource));
  }
  gst_element_set_state(bin, GST_STATE_NULL);
  for (int query = 0; query < kMaxStopStateQueries && QueryState(bin, kStateQueryTimeout) != GST_STATE_NULL;
       ++query) {
  }
  DeinitPipeline(std::move(pipeline));
}

void VideoMonitorPipelineImp::DeinitPipeline(std::unique_ptr<MonitorGstPipeline> pipeline) {
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline->pipeline));
  gst_bus_remove_watch(bus);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  DisownBusWatch(*pipeline);
  // Last made, first removed.
  std::array<GstElement*, 9> elements = pipeline->Elements();
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    if (*it) gst_bin_remove(GST_BIN(pipeline->pipeline), *it);
  }
  gst_object_unref(pipeline->pipeline);
}

void VideoMonitorPipelineImp::HandleWindowAppearedCommand() {
  {
    std::lock_guard lock(_pipelineMutex);
    if (!_lastVideoFrameQ) return;
  }
  // Waits without _pipelineMutex, so that the clock's ticks and the editor's pushes go on; a
  // destruction ends the wait.
  {
    std::unique_lock lock(_commandMutex);
    if (_commandCondition.wait_for(lock, kWindowAppearedRepaintDelay, [this] { return _shouldStop; })) return;
  }
  // Like a tick's picture: shown at once if the pipeline has room, otherwise at a later tick
  // unless a newer picture comes first.
  std::lock_guard lock(_pipelineMutex);
  if (!_pipelineQ || !_lastVideoFrameQ) return;
  _isLastVideoFrameWaiting = true;
  PipelineMutexLocked_PushLastVideoFrameIfWaiting();
}

void VideoMonitorPipelineImp::HandleErrorCommand(const std::string& text) {
  // Only this thread takes pipelines down, so the one found here lives until the command ends.
  GstElement* pipelineQ = nullptr;
  {
    std::lock_guard lock(_pipelineMutex);
    if (_pipelineQ) pipelineQ = _pipelineQ->pipeline;
  }
  // After an error the flush leaves the sink waiting for PLAYING, which the pipeline does not give
  // it again by itself: asked once more, it shows pictures again.
  if (pipelineQ) gst_element_set_state(pipelineQ, GST_STATE_PLAYING);
  _delegate->VideoMonitorPipeline_HandleError(text);
}

// --- the bus --------------------------------------------------------------------------------

gboolean VideoMonitorPipelineImp::StaticHandleBusCall(GstBus* /*bus*/, GstMessage* message,
                                                      gpointer contextVp) noexcept {
  const auto& context = *static_cast<std::shared_ptr<BusWatchContext>*>(contextVp);
  try {
    std::lock_guard lock(context->mutex);
    if (!context->owner) return TRUE;
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_LATENCY:
        gst_bin_recalculate_latency(GST_BIN(context->pipeline));
        break;
      case GST_MESSAGE_ERROR:
        context->owner->LoopThread_HandleError(message, context->pipeline);
        break;
      default:
        break;
    }
  } catch (...) {
    // Nothing may unwind into GLib; a failed check has already logged itself.
  }
  return TRUE;
}

void VideoMonitorPipelineImp::LoopThread_HandleError(GstMessage* message, GstElement* pipeline) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  std::string text = error && error->message ? error->message : "";
  g_clear_error(&error);
  g_free(debug);
  DebugLog("Tamsel::VideoMonitorPipelineImp::LoopThread_HandleError: Error: {}", text);
  LoopThread_Flush(pipeline);
  DebugLog("Tamsel::VideoMonitorPipelineImp::LoopThread_HandleError: Pipeline flushed");
  // Ahead of anything that waits.
  FifoPostCommand(Command{CommandKind::HandleError, {}, std::move(text)});
}

void VideoMonitorPipelineImp::LoopThread_Flush(GstElement* pipeline) {
  Check(pipeline);
  gst_element_send_event(pipeline, gst_event_new_flush_start());
  gst_element_send_event(pipeline, gst_event_new_flush_stop(TRUE));
}

GstBusSyncReply VideoMonitorPipelineImp::StaticHandleBusSyncMessage(GstBus* /*bus*/, GstMessage* message,
                                                                    gpointer handleVp) noexcept {
  if (!gst_is_video_overlay_prepare_window_handle_message(message)) return GST_BUS_PASS;
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(message)),
                                      reinterpret_cast<guintptr>(handleVp));
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// --- for tests ------------------------------------------------------------------------------

VideoMonitorPipelineSnapshot VideoMonitorPipelineImp::MakeSnapshot() {
  std::lock_guard lock(_pipelineMutex);
  return VideoMonitorPipelineSnapshot{_pipelineQ != nullptr, _pendingStarts.load(), _videoFrames.size(),
                                      _lastVideoFrameQ.has_value()};
}

GstPipeline* VideoMonitorPipelineImp::RefGstPipelineQ() {
  std::lock_guard lock(_pipelineMutex);
  if (!_pipelineQ) return nullptr;
  return GST_PIPELINE(gst_object_ref(_pipelineQ->pipeline));
}

std::unique_ptr<VideoMonitorPipeline> CreateVideoMonitorPipelineUp(VideoMonitorPipelineDelegate* delegate,
                                                                   VideoMonitorSinkFactory makeSink) {
  return std::make_unique<VideoMonitorPipelineImp>(delegate, std::move(makeSink));
}

VideoMonitorPipelineSnapshot MakeVideoMonitorPipelineSnapshotForTesting(VideoMonitorPipeline& pipeline) {
  return dynamic_cast<VideoMonitorPipelineImp&>(pipeline).MakeSnapshot();
}

GstPipeline* RefVideoMonitorGstPipelineQForTesting(VideoMonitorPipeline& pipeline) {
  return dynamic_cast<VideoMonitorPipelineImp&>(pipeline).RefGstPipelineQ();
}

}  // namespace Tamsel
