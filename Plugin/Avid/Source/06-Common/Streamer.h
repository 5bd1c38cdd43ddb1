// The streamer: owns the one live send pipeline and everything that happens to it. It turns the
// user's stream key or stream URL into a pipeline, confirms that the destination took the
// connection, changes bitrates and volume while it runs, reacts to the pipeline's bus messages,
// pushes the merged frames into it and stops it.
//
// Every operation except PushFrame only queues a command for the streamer's own command thread
// ("Tamsel:Streamer:Command") and returns: no caller waits for the network or a state change.
//
//   Start ──► [stream key: lookup on the service, commands held until it answers]
//         ──► build the pipeline, PLAYING ──► ReadyToReceiveFrames ──► Connected   (SRT, WHIP)
//                                         └─► ReadyAndConnected                     (RTMP)
//   Stop  ──► end of stream, NULL, pipeline destroyed
//
// Reports of a start that a later Stop superseded are dropped.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "02-Frame/AudioFrame.h"
#include "02-Frame/VideoFrame.h"
#include "Settings/Config.h"
#include "Settings/StreamingStatus.h"

namespace Tamsel {

class StreamUrlFetcher;

enum class StreamingStartupProgress : int {
  // The pipeline plays and frames may flow; the destination has not confirmed yet (SRT, WHIP).
  ReadyToReceiveFrames = 0,
  // The destination took the stream (SRT: packets went out; WHIP: the stream started).
  Connected = 1,
  // Both at once (RTMP, which confirms nothing separately).
  ReadyAndConnected = 2,
};

// Implemented by the module hub. Called from the command thread, never from the GLib loop thread
// and never with a lock of the hub held by the streamer. `Connected` is reported while the streamer
// holds its pipeline mutex, which comes before the hub's instance mutex.
class StreamerDelegate {
 public:
  virtual ~StreamerDelegate() = default;
  virtual void Streamer_HandleStreamingStartupProgress(int64_t startId,
                                                       StreamingStartupProgress progress) = 0;
  // The stream-key lookup failed, the destination was refused, or the pipeline could not play.
  virtual void Streamer_HandleStreamingStartupFailed(int64_t startId) = 0;
  // The running pipeline failed (a lost connection, a refused stream). The message never holds
  // the stream key or the stream URL.
  virtual void Streamer_HandleError(std::string message) = 0;
};

class Streamer {
 public:
  Streamer() = default;
  virtual ~Streamer() = default;
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Queues a start with the config's stream key and bitrates; returns the new start id (1, 2, ...)
  // and StartingUp. The hub stops between two starts.
  virtual std::pair<int64_t, StreamingStatus> Start(const Config& config, double fps) = 0;
  // Queues a stop; returns NotStreaming.
  virtual StreamingStatus Stop() = 0;
  // Pushes one picture and its audio into the pipeline at once, on the caller's thread; dropped
  // without a pipeline. Never blocks on the network.
  virtual void PushFrame(const VideoFrame& videoFrame, const AudioFrame& audioFrame) = 0;
  virtual void UpdateBitrates(const Config& config, bool updateVideoBitrate,
                              bool updateAudioBitrate) = 0;
  virtual void UpdateFps(double fps) = 0;
  virtual void UpdateVolume(const Config& config) = 0;
};

// Starts the command thread. `delegate` must outlive the streamer. Stream keys are looked up with
// `streamUrlFetcherUp`, or with the service of the build settings (answers on the main queue) when
// none is given.
std::unique_ptr<Streamer> CreateStreamerUp(StreamerDelegate* delegate,
                                           std::unique_ptr<StreamUrlFetcher> streamUrlFetcherUp = nullptr);

// For tests: the current pipeline with one more reference (the caller unrefs it), or null.
GstPipeline* RefStreamerGstPipelineQForTesting(Streamer& streamer);

}  // namespace Tamsel
