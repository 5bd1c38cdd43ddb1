// The audio output devices: which devices can play sound, what each is called, which one the desktop
// uses by default, and when any of this changes. On this platform a device is a sink of the
// desktop's PulseAudio server (PipeWire's PulseAudio server counts as one).
//
//   auto manager = CreateAudioOutputDeviceManagerUp(hub);
//   std::vector<AudioOutputDevice> devices;
//   std::optional<AudioOutputDevice> defaultDeviceQ;
//   bool isRead = manager->FillDevices(&devices, &defaultDeviceQ);
//
// The list is read before the factory returns (for at most a few seconds). Changes are taken from
// the server's event subscription and handled on the manager's own thread
// ("Tamsel:AudioOutputDevices"), never inside the audio library's callbacks. Without a server the
// list is empty and FillDevices says that it was not read; the manager keeps trying to connect
// (every second at first, then less often) and reports the list once a server answers. A server
// that goes away leaves the same unread, empty list, reported as a change.
#pragma once

#include "04-Monitors/AudioOutputDevice.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tamsel {

// Both empty, or both present with equal uids (byte for byte).
bool AreAudioOutputDeviceQsEqual(const std::optional<AudioOutputDevice>& a,
                                 const std::optional<AudioOutputDevice>& b);

// The replacement for the settings' monitor device uid, none when it may stay: "-" (no device) and
// "~" (the default device) stay, as does the uid of a listed device; anything else becomes the first
// listed device's uid, or "-" when the list is empty.
std::optional<std::string> FixAudioMonitorDeviceUid(const std::vector<AudioOutputDevice>& devices,
                                                    const std::string& uid);

// Sorts by transport type (as unsigned numbers), then by name byte for byte.
void SortAudioOutputDevices(std::vector<AudioOutputDevice>* devices);

// The default device: the listed device whose uid is `defaultUidQ`, else the first listed device;
// none when the list is empty.
std::optional<AudioOutputDevice> FindDefaultOutputDevice(const std::vector<AudioOutputDevice>& devices,
                                                         const std::optional<std::string>& defaultUidQ);

// Implemented by the module hub. Called on the manager's thread, holding none of its locks: the
// handlers may call FillDevices. Never called once the manager's destructor has begun.
class AudioOutputDeviceManagerDelegate {
 public:
  virtual ~AudioOutputDeviceManagerDelegate() = default;
  // The set of devices changed (or whether it could be read); `defaultDeviceChanged` tells whether
  // the default device appeared, disappeared or became another device with it.
  virtual void AudioOutputDeviceManager_HandleDeviceListChanged(bool defaultDeviceChanged) = 0;
  // The default device appeared, disappeared or became another device, the set staying the same.
  virtual void AudioOutputDeviceManager_HandleDefaultDeviceChanged() = 0;
};

class AudioOutputDeviceManager {
 public:
  AudioOutputDeviceManager() = default;
  virtual ~AudioOutputDeviceManager() = default;
  AudioOutputDeviceManager(const AudioOutputDeviceManager&) = delete;
  AudioOutputDeviceManager& operator=(const AudioOutputDeviceManager&) = delete;

  // Replaces `*devicesPtr` with the sorted list and `*defaultDeviceQPtr` with the default device.
  // Returns whether the list was read from the audio server: false (with an empty list) without a
  // server or after a failed read, when a stored device uid must not be repaired against it.
  // Callable from any thread.
  virtual bool FillDevices(std::vector<AudioOutputDevice>* devicesPtr,
                           std::optional<AudioOutputDevice>* defaultDeviceQPtr) = 0;
};

// Reads the devices of the PulseAudio server `pulseServerQ` ("unix:/run/…/native"), or of the
// desktop's server when it is null, and starts watching them. Never fails. `delegate` must outlive
// the manager.
std::unique_ptr<AudioOutputDeviceManager> CreateAudioOutputDeviceManagerUp(
    AudioOutputDeviceManagerDelegate* delegate, const char* pulseServerQ = nullptr);

}  // namespace Tamsel
