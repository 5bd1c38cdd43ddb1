// Test helpers of the host integration: delegates that record what reaches them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "02-Frame/VideoFrame.h"
#include "05-Base3/FpsInfo.h"
#include "08-HostHandler-Avid/DeviceControl-Avid.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"

namespace Tamsel::Testing {

// The events a recording delegate heard, by name and in order. A delegate that keeps more of what
// it heard keeps it under the same lock, so that it matches the events.
class EventRecorder {
 public:
  // Returns a copy, so a test can compare it while other threads go on recording.
  std::vector<std::string> Events() const {
    std::lock_guard lock(_mutex);
    return _events;
  }
  int Count(const std::string& event) const {
    std::lock_guard lock(_mutex);
    return static_cast<int>(std::ranges::count(_events, event));
  }
  // Clears the names alone. What a derived class stored besides them, such as statuses or frames,
  // stays.
  void ClearEvents() {
    std::lock_guard lock(_mutex);
    _events.clear();
  }

 protected:
  // Takes the mutex itself, which is not recursive. A method that already holds it to store more
  // must push to _events directly.
  void Record(const char* event) {
    std::lock_guard lock(_mutex);
    _events.push_back(event);
  }

  mutable std::mutex _mutex;
  std::vector<std::string> _events;
};

// Records every device-control event by name; keeps the frames it receives until told to let
// them go (their host buffers are then reported complete).
class RecordingDeviceControlDelegate final : public EventRecorder, public Avid::DeviceControlDelegate {
 public:
  // Batches by size, single frames as 1, in arrival order.
  std::vector<size_t> FrameDeliveries() const {
    std::lock_guard lock(_mutex);
    return _frameDeliveries;
  }
  // Moves the frames out and leaves the list empty. They then live as long as the caller's vector,
  // so the caller decides when their host buffers are let go.
  std::vector<VideoFrame> TakeFrames() {
    std::lock_guard lock(_mutex);
    return std::exchange(_frames, {});
  }
  // The outer optional is empty until a mode was reported at all; the inner one is empty when the
  // last report cleared the mode.
  std::optional<std::optional<VideoPlaybackMode>> LastPlaybackMode() const {
    std::lock_guard lock(_mutex);
    return _lastPlaybackMode;
  }

  // These fields are the answers the control gets to its questions. They are read without the
  // lock, so set them before other threads use the control.
  int64_t tofCount = 0;
  int64_t underrunCount = 0;
  int32_t meters[2] = {0, 0};
  bool isControlServerListening = true;
  bool keepFrames = true;
  // Run when a registration for start or a preloaded batch arrives, before it is recorded: the
  // work a hub does on it.
  std::function<void()> onRegisterStreamForSyncStart;
  std::function<void()> onPreloadedVideoFrames;

  void DeviceControl_HandleHardwareAcquiredFlagUpdated(bool acquired) override {
    Record(acquired ? "Acquired" : "Released");
  }
  void DeviceControl_SetNotificationCallbackQ(HWSDK::IHWSDKNotification* notificationQ,
                                              HWSDK::INotifyParams_TOFCallback* paramsQ) override {
    // Both pointers must be set or both null. A mixed pair gets a name of its own, so that it
    // shows up in a test's event list.
    Record(notificationQ != nullptr && paramsQ != nullptr   ? "SetNotification"
           : notificationQ == nullptr && paramsQ == nullptr ? "ClearNotification"
                                                            : "HalfNotification");
  }
  void DeviceControl_HandleVideoFormatSet(HWSDK::IVideo_BasicFormat*) override { Record("VideoFormatSet"); }
  void DeviceControl_SetAudioCallbacksQ(HWSDK::IAudio_Callbacks* callbacksQ) override {
    Record(callbacksQ != nullptr ? "SetAudioCallbacks" : "ClearAudioCallbacks");
  }
  int64_t DeviceControl_GetTofCount() override { return tofCount; }
  void DeviceControl_SetVideoPlaybackModeQ(std::optional<VideoPlaybackMode> modeQ) override {
    // The event and the mode are stored under one lock, so a reader who sees the event also finds
    // its mode.
    std::lock_guard lock(_mutex);
    _events.push_back("SetPlaybackMode");
    _lastPlaybackMode = modeQ;
  }
  void DeviceControl_SetAudioCallbacksRunning(bool running) override {
    Record(running ? "AudioCallbacksRunning" : "AudioCallbacksStopped");
  }
  void DeviceControl_HandleRegisterStreamForSyncStart() override {
    // Runs without the lock, so the hook may query this recorder. Events it causes are listed
    // before the registration itself.
    if (onRegisterStreamForSyncStart) onRegisterStreamForSyncStart();
    Record("RegisterForSyncStart");
  }
  void DeviceControl_StartVideoPlayback(VideoPlaybackMode mode) override {
    std::lock_guard lock(_mutex);
    _events.push_back("StartVideoPlayback");
    // A start counts as a mode report too, so LastPlaybackMode gives whichever of the two calls
    // came last.
    _lastPlaybackMode = mode;
  }
  void DeviceControl_HandleVideoFrame(VideoFrame&& videoFrame) override {
    std::lock_guard lock(_mutex);
    _events.push_back("VideoFrame");
    // Noted even when the frame is not kept, so deliveries can be checked with keepFrames off.
    _frameDeliveries.push_back(1);
    // When frames are not kept, nothing is moved from the argument and the frame stays with the
    // caller.
    if (keepFrames) _frames.push_back(std::move(videoFrame));
  }
  void DeviceControl_HandlePreloadedVideoFrames(std::vector<VideoFrame>&& frames) override {
    // Called before the lock is taken, as the hook may block or read this recorder.
    if (onPreloadedVideoFrames) onPreloadedVideoFrames();
    std::lock_guard lock(_mutex);
    _events.push_back("PreloadedVideoFrames");
    // A batch is one entry whatever its size: three preloaded frames followed by a single one give
    // {3, 1}.
    _frameDeliveries.push_back(frames.size());
    if (keepFrames) {
      // Batches are flattened into the same list as single frames, so TakeFrames returns arrival
      // order across both.
      for (VideoFrame& frame : frames) _frames.push_back(std::move(frame));
    }
  }
  int64_t DeviceControl_GetVideoUnderrunCount() override { return underrunCount; }
  void DeviceControl_FillOutputMeters(int32_t outputMeters[2]) override {
    outputMeters[0] = meters[0];
    outputMeters[1] = meters[1];
  }
  void DeviceControl_HandleResetBuffers() override { Record("ResetBuffers"); }
  void DeviceControl_AsyncShowConfigureAlert() override { Record("ShowConfigureAlert"); }
  // Answers a question and leaves no event, like the getters for the counts and meters.
  bool DeviceControl_IsControlServerListening() override { return isControlServerListening; }
  void DeviceControl_AsyncShowControlServerUnavailableAlert() override { Record("ShowControlServerUnavailableAlert"); }

 private:
  std::vector<size_t> _frameDeliveries;
  std::vector<VideoFrame> _frames;
  std::optional<std::optional<VideoPlaybackMode>> _lastPlaybackMode;
};

// Records what the host handler tells the hub.
class RecordingHostHandlerDelegate final : public EventRecorder, public HostHandlerDelegate {
 public:
  std::vector<PluginStatus> PluginStatuses() const {
    std::lock_guard lock(_mutex);
    return _pluginStatuses;
  }
  std::vector<FpsInfo> FpsInfos() const {
    std::lock_guard lock(_mutex);
    return _fpsInfos;
  }
  // Holds one flag per singly delivered frame. Batches add none, so the size can be smaller than
  // FramesReceived.
  std::vector<bool> SingleFrameFlags() const {
    std::lock_guard lock(_mutex);
    return _singleFrameFlags;
  }
  // Counts frames rather than deliveries: a batch of 4 adds 4.
  int64_t FramesReceived() const {
    std::lock_guard lock(_mutex);
    return _framesReceived;
  }
  std::vector<VideoFrame> TakeFrames() {
    std::lock_guard lock(_mutex);
    return std::exchange(_frames, {});
  }

  // Keep frames (as the muxer's queue would) or let them go at once; convert them first, as the
  // hub does before it hands a host picture on.
  bool keepFrames = false;
  // Independent of keepFrames: with that off, the conversion still runs and its result goes with
  // the frame.
  bool convertFrames = false;
  bool isControlServerListening = true;

  void HostHandler_SetNotificationCallbackQ(HWSDK::IHWSDKNotification* notificationQ,
                                            HWSDK::INotifyParams_TOFCallback*) override {
    // Judges by the notification pointer alone; a mismatch with the second pointer is not noticed
    // here.
    Record(notificationQ != nullptr ? "SetNotification" : "ClearNotification");
  }
  void HostHandler_SetAudioCallbacksQ(HWSDK::IAudio_Callbacks* callbacksQ) override {
    Record(callbacksQ != nullptr ? "SetAudioCallbacks" : "ClearAudioCallbacks");
  }
  void HostHandler_SetFpsInfo(const FpsInfo& fpsInfo) override {
    std::lock_guard lock(_mutex);
    _events.push_back("SetFpsInfo");
    _fpsInfos.push_back(fpsInfo);
  }
  void HostHandler_SetVideoUnavailable(bool unavailable) override {
    Record(unavailable ? "VideoUnavailable" : "VideoAvailable");
  }
  void HostHandler_StartClock() override { Record("StartClock"); }
  void HostHandler_StopClock() override { Record("StopClock"); }
  void HostHandler_HandleVideoFrame(VideoFrame&& videoFrame) override {
    std::lock_guard lock(_mutex);
    _events.push_back("VideoFrame");
    // The flag has to be read before the frame is moved into the list below.
    _singleFrameFlags.push_back(videoFrame.IsSendroRoleSingleFrame());
    ++_framesReceived;
    // Converts before the move, so that a kept frame is stored in its converted form.
    if (convertFrames) videoFrame.Unchecked_InPlaceConvertIfNeeded();
    if (keepFrames) _frames.push_back(std::move(videoFrame));
  }
  void HostHandler_HandlePreloadedVideoFrames(std::vector<VideoFrame>&& frames) override {
    std::lock_guard lock(_mutex);
    _events.push_back("PreloadedVideoFrames");
    _framesReceived += static_cast<int64_t>(frames.size());
    if (convertFrames) {
      // Converts in place within the batch, so the loop below moves converted frames.
      for (VideoFrame& frame : frames) frame.Unchecked_InPlaceConvertIfNeeded();
    }
    if (keepFrames) {
      for (VideoFrame& frame : frames) _frames.push_back(std::move(frame));
    }
  }
  void HostHandler_HandlePluginStatusChanged(PluginStatus status) override {
    // One lock covers the name and the status, so the nth "PluginStatus" event matches the nth
    // stored status as long as the events were not cleared.
    std::lock_guard lock(_mutex);
    _events.push_back("PluginStatus");
    _pluginStatuses.push_back(status);
  }
  void HostHandler_ClearMuxer() override { Record("ClearMuxer"); }
  void HostHandler_HandleResetBuffers() override { Record("ResetBuffers"); }
  void HostHandler_AsyncShowConfigureAlert() override { Record("ShowConfigureAlert"); }
  bool HostHandler_IsControlServerListening() override { return isControlServerListening; }
  void HostHandler_AsyncShowControlServerUnavailableAlert() override { Record("ShowControlServerUnavailableAlert"); }

 private:
  std::vector<PluginStatus> _pluginStatuses;
  std::vector<FpsInfo> _fpsInfos;
  std::vector<bool> _singleFrameFlags;
  std::vector<VideoFrame> _frames;
  // Goes up even when frames are not kept, and ClearEvents does not reset it.
  int64_t _framesReceived = 0;
};

}  // namespace Tamsel::Testing
