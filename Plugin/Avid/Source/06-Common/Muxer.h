// The muxer: the heart of the streaming path.
//
// It takes the editor's pictures (kind Sendro) and the captured project window's pictures (kind
// Gui), runs the playback clock that drives the editor and pulls the editor's audio (the clock
// thread), and while the user streams merges one picture and one block of audio per frame period
// into the pairs that go to the stream (the merge thread).
//
// Lock order: the hub's instance mutex before the muxer's data mutex. The muxer calls
// Muxer_StartStreamer and Muxer_StopStreamer with its data mutex held, on the thread that called
// SetUserStreaming and already holds the instance mutex; the delegate must not call back into the
// muxer from them. Muxer_SetGuiStreamerFpsInfo runs under a mutex of the muxer's own that only keeps
// successive reports in order (nothing else takes it); every other delegate call is made with no
// muxer lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "02-Frame/AudioFrame.h"
#include "02-Frame/VideoFrame.h"
#include "05-Base3/FpsInfo.h"
#include "Settings/UserStreamingMode.h"

namespace HWSDK {
class IAudio_Callbacks;
class IHWSDKNotification;
class INotifyParams_TOFCallback;
}  // namespace HWSDK

namespace Tamsel {

struct HostHandlerSharedData;
class MuxerClock;

class Muxer {
 public:
  virtual ~Muxer() = default;

  // Both null or both set. The clock thread ticks exactly while a notification is set.
  virtual void SetNotificationCallbackQ(HWSDK::IHWSDKNotification* notificationQ,
                                        HWSDK::INotifyParams_TOFCallback* tofCallbackParamsQ) = 0;
  virtual void SetAudioCallbacksQ(HWSDK::IAudio_Callbacks* audioCallbacksQ) = 0;
  // The editor's frame rate; screen capture follows it.
  virtual void SetSendroFpsInfo(const FpsInfo& fpsInfo) = 0;
  // While true the stream shows the video-unavailable picture in place of the editor's pictures.
  virtual void SetSendroVideoUnavailable(bool unavailable) = 0;
  // While true a missing-video decision is pending and changes of the streaming mode wait for it.
  virtual void SetPotentiallyPendingTvu(bool pending) = 0;
  virtual void SetEffectiveStreamingMode(EffectiveStreamingMode mode) = 0;
  virtual void SetUserStreaming(bool on) = 0;
  // The streamer's pipeline of start-up `startupId` takes frames from now on.
  virtual void HandleStreamingStartupReadyToReceiveFrames(int64_t startupId) = 0;
  virtual void SetAudioMonitorEnabled(bool enabled) = 0;
  // The editor's playback clock: audio is pulled only between these two.
  virtual void StartClock() = 0;
  virtual void StopClock() = 0;
  virtual void HandleVideoFrame(VideoFrame videoFrame) = 0;
  // Pictures the editor sent while the stream was prepared, oldest first.
  virtual void HandlePreloadedVideoFrames(std::vector<VideoFrame> videoFrames) = 0;
  // Drops every queued and fallback picture and all queued audio.
  virtual void Clear() = 0;
  virtual void HandleResetBuffers() = 0;
};

// Implemented by the module hub.
class MuxerDelegate {
 public:
  virtual ~MuxerDelegate() = default;

  // Constructor only. The record must outlive the muxer.
  virtual HostHandlerSharedData* Muxer_GetSharedDataPtr() = 0;
  // Constructor and SetSendroFpsInfo, without the data mutex held.
  virtual void Muxer_SetGuiStreamerFpsInfo(const FpsInfo& fpsInfo) = 0;
  // SetUserStreaming, with the data mutex held (see above). Returns the start-up id.
  virtual int64_t Muxer_StartStreamer(double fps) = 0;
  virtual void Muxer_StopStreamer() = 0;
  // Merge thread, after it noticed a new rate while the user streams.
  virtual void Muxer_SetStreamerFps(double fps) = 0;
  virtual void Muxer_NotifyAudioMonitorPlaybackWillStart() = 0;
  virtual void Muxer_NotifyAudioMonitorPlaybackDidStop() = 0;
  // Merge thread: one pair of the stream. What the hub keeps, it copies.
  virtual void Muxer_EmitFrameToStream(const VideoFrame& videoFrame, const AudioFrame& audioFrame) = 0;
  // Clock thread: one frame period of the editor's audio for the local monitor.
  virtual void Muxer_EmitMonitorAudioFrame(const AudioFrame& audioFrame) = 0;
  // Clock thread, every tick.
  virtual void Muxer_HandleClockTick() = 0;
};

// `delegate` is not owned and must outlive the muxer.
std::unique_ptr<Muxer> CreateMuxerUp(MuxerDelegate* delegate);
// The same on another time source (tests); `clock` must outlive the muxer.
std::unique_ptr<Muxer> CreateMuxerUp(MuxerDelegate* delegate, MuxerClock* clock);

}  // namespace Tamsel
