// The audio monitor: plays the editor's audio on a chosen output device while the editor plays,
// whether or not a stream runs. One small pipeline per device:
//
//   appsrc ! capsfilter (F32LE, 48 kHz, stereo) ! queue ! volume ! audioconvert ! pulsesink device=<uid>
//
// Every operation but PushAudioFrame only queues a command for the monitor's own thread
// ("Tamsel:AudioMonitor:Command") and returns; PushAudioFrame pushes on the caller's thread and never
// waits for the device. What may wait for the sound server or for pulsesink's locks (the
// pipeline's state changes and flushes, setting the sink's device) runs on a thread of each
// pipeline ("Tamsel:AudioMonitor:Pipeline"): a server that stops answering, or a sink stuck in its
// own lock, holds up no push, and a device switch or the monitor's end waits for it a few seconds
// at most. The pipeline's bus is watched on the GLib loop thread of GstreamerSupport, which
// must exist while a device is set; its handlers there only post commands, since that thread is
// shared with the stream's pipelines.
//
//   Stopped ──SetAudioOutputDeviceQ(device)──► Reconfiguring ──► Running   (pipeline plays)
//                                                             └─► Stopped   (it could not)
//
// A device that turns out unable to play (its sink refuses the audio before playing any of it) is
// given up like one whose pipeline could not start: the monitor stays Stopped until another device
// is chosen. Later errors are logged and answered with a flush, after which the pipeline plays
// again. A stream that keeps failing (its sink went with nowhere to move it, or the server ended)
// is given up the same way after a few errors in a row; errors with audio played in between are
// not in a row. So is a pipeline whose thread has not got through a piece of work (a flush, a
// latency recalculation) in a few seconds: the server does not answer, or the sink is stuck, and
// the monitor would be silent while it reads Running. Each of these is logged once.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <optional>

#include "02-Frame/AudioFrame.h"
#include "04-Monitors/AudioOutputDeviceManager-Linux.h"
#include "Settings/Config.h"

namespace Tamsel {

class AudioMonitor {
 public:
  AudioMonitor() = default;
  virtual ~AudioMonitor() = default;
  AudioMonitor(const AudioMonitor&) = delete;
  AudioMonitor& operator=(const AudioMonitor&) = delete;

  // Plays on `audioOutputDeviceQ` from now on, or on none; `config` gives the volume. Choosing the
  // device that is already chosen (the same uid) changes nothing, even after it failed.
  virtual void SetAudioOutputDeviceQ(const Config& config,
                                     const std::optional<AudioOutputDevice>& audioOutputDeviceQ) = 0;
  // Both flush the audio that the pipeline holds.
  virtual void HandlePlaybackWillStart() = 0;
  virtual void HandlePlaybackDidStop() = 0;
  // One clock period of interleaved stereo float samples at 48 kHz; dropped unless the monitor
  // runs and is audible.
  virtual void PushAudioFrame(const AudioFrame& audioFrame) = 0;
  virtual void UpdateVolume(const Config& config) = 0;
};

// Starts the command thread. The pipeline plays on the PulseAudio server `pulseServerQ`
// ("unix:/run/…/native"), or on the desktop's when it is null.
std::unique_ptr<AudioMonitor> CreateAudioMonitorUp(const char* pulseServerQ = nullptr);

// The monitor's linear gain for a volume setting in percent (cubic scale), and whether that gain
// is too low to be heard, when the monitor drops every frame instead.
struct AudioMonitorVolume {
  double linear;
  bool isMuted;
};
AudioMonitorVolume MakeAudioMonitorVolume(int volumePercent);

// For tests: the current pipeline with one more reference (the caller unrefs it), or null.
GstElement* RefAudioMonitorGstPipelineQForTesting(AudioMonitor& audioMonitor);
// For tests: the pipeline threads of all monitors that have not ended yet, those of pipelines let
// go included.
int CountAudioMonitorPipelineThreadsForTesting();

}  // namespace Tamsel
