// The host handler: the module hub's one handle on the editor's side of the plug-in.
//
// It creates the ACF component that the editor sees as output hardware, registers it as the
// editor's singleton, becomes the delegate of that component and of the device control it hands
// out, and turns device-control events into calls on its own delegate (the hub). It also keeps the
// playback counters that the muxer's clock thread updates on every tick.
//
// Lock order: the handler's own recursive mutex is the outermost lock of the plug-in; it is held
// while hardware, format, callback, clock and status events reach the delegate. Host frames and
// preloaded batches reach the delegate without it, so a frame never waits behind such an event.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class IACFUnknown;
class IACFSingletonManager;

namespace HWSDK {
class IAudio_Callbacks;
class IHWSDKNotification;
class INotifyParams_TOFCallback;
}  // namespace HWSDK

namespace Tamsel {

struct FpsInfo;
class VideoFrame;

// How the editor plays its video stream while it runs.
enum class VideoPlaybackMode : int {
  Streaming = 0,    // continuous playback
  SingleFrame = 1,  // single pictures (stream mode "PlaySingleFrame")
};

// Whether the editor has enabled the plug-in's video and audio output.
struct PluginStatus {
  bool videoEnabled = false;
  bool audioEnabled = false;

  friend bool operator==(const PluginStatus&, const PluginStatus&) = default;
};

// The playback counters of one playback, shared between the host handler (editor threads) and the
// muxer's clock thread. `mutex` guards the six counters; the meters are exchanged atomically by the
// clock and read without it.
struct HostHandlerSharedData {
  int64_t tofCount = 0;                            // time-of-frame count, +1 per clock tick
  std::optional<VideoPlaybackMode> playbackModeQ;  // set while the editor's video stream runs
  int64_t preloadedCount = 0;                      // frames received while the stream preloaded
  int64_t tofAtStart = 0;                          // tofCount when the video stream started
  int64_t receivedFrames = 0;                      // frames since the start, preloaded ones included
  int64_t underrunCount = 0;                       // late frames, counted by the muxer's clock
  std::mutex mutex;
  std::array<std::atomic<int32_t>, 2> outputMeters{};
};

// Implemented by the module hub. Every call comes on an editor thread. All but the two frame
// operations, the reset of buffers and the three control-panel operations come with the host
// handler's mutex held.
class HostHandlerDelegate {
 public:
  virtual ~HostHandlerDelegate() = default;

  // Both null or both set.
  virtual void HostHandler_SetNotificationCallbackQ(HWSDK::IHWSDKNotification* notificationQ,
                                                    HWSDK::INotifyParams_TOFCallback* tofCallbackParamsQ) = 0;
  virtual void HostHandler_SetAudioCallbacksQ(HWSDK::IAudio_Callbacks* audioCallbacksQ) = 0;
  virtual void HostHandler_SetFpsInfo(const FpsInfo& fpsInfo) = 0;
  // True while the editor's video is not enabled for the plug-in.
  virtual void HostHandler_SetVideoUnavailable(bool videoUnavailable) = 0;
  virtual void HostHandler_StartClock() = 0;
  virtual void HostHandler_StopClock() = 0;
  virtual void HostHandler_HandleVideoFrame(VideoFrame&& videoFrame) = 0;
  // Never empty; in the order the editor sent them.
  virtual void HostHandler_HandlePreloadedVideoFrames(std::vector<VideoFrame>&& videoFrames) = 0;
  virtual void HostHandler_HandlePluginStatusChanged(PluginStatus pluginStatus) = 0;
  virtual void HostHandler_ClearMuxer() = 0;
  virtual void HostHandler_HandleResetBuffers() = 0;
  virtual void HostHandler_AsyncShowConfigureAlert() = 0;
  // Whether the plug-in's own control server started on its port.
  virtual bool HostHandler_IsControlServerListening() = 0;
  virtual void HostHandler_AsyncShowControlServerUnavailableAlert() = 0;
};

class HostHandler {
 public:
  virtual ~HostHandler() = default;

  // Stable for the host handler's whole life.
  virtual HostHandlerSharedData* GetSharedDataPtr() = 0;
};

// Creates the ACF component and registers it with `singletonManager`. `delegate` is not owned and
// must outlive the host handler.
std::unique_ptr<HostHandler> CreateHostHandlerUp(IACFUnknown* unknownHost,
                                                 IACFSingletonManager* singletonManager,
                                                 HostHandlerDelegate* delegate);

}  // namespace Tamsel
