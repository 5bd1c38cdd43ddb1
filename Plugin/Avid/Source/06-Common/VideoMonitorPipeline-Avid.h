// The video monitor pipeline: shows the editor's played-out pictures in the monitor window, one
// per tick of the playback clock, through a GStreamer pipeline that ends in an OpenGL video sink
// drawing into the window's content view.
//
//   hub ──PushVideoFrame──► queue (oldest first, the newest 3) ──HandleClockTick──► "videomonitor-pipeline"
//
// Start and Stop (and the repaint when the window appears) only queue a command for the pipeline's
// own command thread and return. Pushes and ticks never wait for the pipeline: a tick's picture goes
// in only while no picture waits in it for the sink, and otherwise waits for a later tick, unless a
// newer one replaces it. A sink that starts or stalls thus goes on with the newest picture.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "02-Frame/VideoFrame.h"
#include "04-Monitors/VideoMonitorWindow.h"

namespace Tamsel {

// Implemented by the module hub.
class VideoMonitorPipelineDelegate {
 public:
  virtual ~VideoMonitorPipelineDelegate() = default;
  // A GStreamer error of the running pipeline, after the pipeline was flushed. Command thread.
  virtual void VideoMonitorPipeline_HandleError(std::string message) = 0;
  // The view to draw into. Asked inside Start, on Start's thread.
  virtual VideoMonitorWindowHandle VideoMonitorPipeline_GetVideoMonitorWindowHandle() = 0;
};

class VideoMonitorPipeline {
 public:
  VideoMonitorPipeline() = default;
  virtual ~VideoMonitorPipeline() = default;
  VideoMonitorPipeline(const VideoMonitorPipeline&) = delete;
  VideoMonitorPipeline& operator=(const VideoMonitorPipeline&) = delete;

  // Start when the plug-in's video becomes enabled, Stop when it becomes disabled, alternately.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // A converted picture, queued to be shown; dropped while the monitor is stopped. Only the newest
  // three wait: an older one goes. A single-frame picture replaces every picture still waiting.
  virtual void PushVideoFrame(VideoFrame videoFrame) = 0;
  // The monitor window came into view: the last picture is shown again, 100 ms later (or once the
  // pipeline has room for it).
  virtual void HandleVideoMonitorWindowAppeared() = 0;
  // One tick of the playback clock: the oldest waiting picture is shown, or if the pipeline has no
  // room for it yet, at a later tick, unless a newer one replaces it.
  virtual void HandleClockTick() = 0;
};

// Makes the pipeline's last element, named by the pipeline; a new one for every start. Null fails
// the start.
using VideoMonitorSinkFactory = std::function<GstElement*()>;

// Starts the command thread; no pipeline exists before the first Start. The sink is a
// glimagesink unless `makeSink` is given; a start whose view the X server knows to be no window
// makes none and fails. `delegate` must outlive the pipeline. GStreamer support (its loop thread)
// must run while a pipeline exists.
std::unique_ptr<VideoMonitorPipeline> CreateVideoMonitorPipelineUp(VideoMonitorPipelineDelegate* delegate,
                                                                   VideoMonitorSinkFactory makeSink = {});

// For tests.
struct VideoMonitorPipelineSnapshot {
  bool hasPipeline = false;
  size_t pendingStarts = 0;
  size_t queuedFrameCount = 0;
  bool hasLastFrame = false;
};
VideoMonitorPipelineSnapshot MakeVideoMonitorPipelineSnapshotForTesting(VideoMonitorPipeline& pipeline);
// The running pipeline with one more reference (the caller unrefs it), or null.
GstPipeline* RefVideoMonitorGstPipelineQForTesting(VideoMonitorPipeline& pipeline);

}  // namespace Tamsel
