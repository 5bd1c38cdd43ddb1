// The audio system as the audio output device manager sees it: a connection to a sound server that
// lists its output devices, names its default device and tells when either may have changed. The
// PulseAudio implementation is the plug-in's; tests put a scripted one in its place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "04-Monitors/AudioOutputDeviceManager-Linux.h"

namespace Tamsel {

enum class AudioDeviceEvent {
  DeviceListChanged,
  DefaultDeviceChanged,
  // The connection broke (the server went away); the backend must connect again.
  ConnectionLost,
};

// Every operation is called from one thread at a time (the manager's) and returns within a few
// seconds whatever the server does.
class AudioDeviceBackend {
 public:
  // Called from any thread, the backend's own included; it must return at once.
  using EventHandler = std::function<void(AudioDeviceEvent)>;

  virtual ~AudioDeviceBackend() = default;

  // Connects to the server (dropping an earlier connection) and subscribes to its changes, which
  // go to `handler` from then on. Returns false when no server answered.
  virtual bool Connect(EventHandler handler) = 0;
  // The output devices, unsorted; none when they cannot be read.
  virtual std::optional<std::vector<AudioOutputDevice>> ListDevicesQ() = 0;
  // The uid of the server's default output device; none when it has none or cannot tell.
  virtual std::optional<std::string> ReadDefaultDeviceUidQ() = 0;
};

// PulseAudio, at `serverQ` or the desktop's default server. It never starts a server itself.
std::unique_ptr<AudioDeviceBackend> CreatePulseAudioDeviceBackendUp(const char* serverQ);

// What a sink's properties say about how the device is attached.
struct AudioSinkProperties {
  std::string bus;             // "device.bus": "usb", "bluetooth", "pci", …
  std::string deviceClass;     // "device.class": "sound", "abstract", "filter", …
  std::string driver;          // the module that made the sink: "module-combine-sink.c", …
  std::string profileName;     // "device.profile.name": "hdmi-stereo", …
  std::string activePortName;  // "hdmi-output-0", "analog-output-speaker", …
};

// The transport type of a sink with `properties` (a kAudioTransportType… code).
uint32_t MakeAudioTransportTypeFromSinkProperties(const AudioSinkProperties& properties);

// For tests: the manager on another backend. `retryIntervalSeconds` is the first pause before a
// connection or a read that failed is tried again (it doubles up to eight times that).
std::unique_ptr<AudioOutputDeviceManager> CreateAudioOutputDeviceManagerUpWithBackend(
    AudioOutputDeviceManagerDelegate* delegate, std::unique_ptr<AudioDeviceBackend> backendUp,
    double retryIntervalSeconds);

}  // namespace Tamsel
