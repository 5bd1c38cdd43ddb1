// The audio output devices of a PulseAudio server: its sinks, its default sink and its sink and
// server events, over a threaded main loop. Every request waits for its answer under the loop's
// lock, for a bounded time; the loop's callbacks only record answers, wake the waiter and hand
// events on.
//
//   pactl list sinks; pactl info | grep "Default Sink"; pactl subscribe
#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <utility>

#include "01-Base1/DebugLog.h"
#include "04-Monitors/AudioDeviceBackend-Linux.h"

namespace Tamsel {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a busy server, short enough that the plug-in's start never hangs on one.
constexpr std::chrono::seconds kAnswerTimeout{3};

// What a request's callback fills in; the callback wakes the waiting caller once it is answered.
struct Answer {
  explicit Answer(pa_threaded_mainloop* loop) : loop(loop) {}

  pa_threaded_mainloop* loop;
  bool isAnswered = false;

  void MarkAnswered() {
    isAnswered = true;
    pa_threaded_mainloop_signal(loop, 0);
  }
};

std::string ReadProperty(const pa_proplist* properties, const char* key) {
  const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
  return value ? value : "";
}

class PulseAudioDeviceBackend : public AudioDeviceBackend {
 public:
  explicit PulseAudioDeviceBackend(const char* serverQ);
  ~PulseAudioDeviceBackend() override;
  PulseAudioDeviceBackend(const PulseAudioDeviceBackend&) = delete;
  PulseAudioDeviceBackend& operator=(const PulseAudioDeviceBackend&) = delete;

  bool Connect(EventHandler handler) override;
  std::optional<std::vector<AudioOutputDevice>> ListDevicesQ() override;
  std::optional<std::string> ReadDefaultDeviceUidQ() override;

 private:
  // The caller holds the loop's lock in every LoopLocked_ function.
  void LoopLocked_Disconnect();
  bool LoopLocked_IsContextReady() const;
  // Waits until `isDone` holds or the answer timeout has passed; false on time-out.
  bool LoopLocked_WaitUntil(const std::function<bool()>& isDone);
  // Runs `operationQ` to its end (or the time-out, which cancels it); false unless it finished.
  bool LoopLocked_Complete(pa_operation* operationQ, const Answer& answer);

  static void StaticHandleContextState(pa_context* context, void* userData) noexcept;
  static void StaticHandleSubscription(pa_context* context, pa_subscription_event_type_t type,
                                       uint32_t index, void* userData) noexcept;
  static void StaticHandleSuccess(pa_context* context, int success, void* userData) noexcept;

  std::optional<std::string> _serverQ;
  pa_threaded_mainloop* _loop;
  // The following are guarded by the loop's lock.
  pa_context* _contextQ = nullptr;
  bool _isSubscribed = false;
  EventHandler _handler;
};

PulseAudioDeviceBackend::PulseAudioDeviceBackend(const char* serverQ)
    : _loop(pa_threaded_mainloop_new()) {
  if (serverQ) _serverQ = serverQ;
  pa_threaded_mainloop_start(_loop);
}

PulseAudioDeviceBackend::~PulseAudioDeviceBackend() {
  pa_threaded_mainloop_lock(_loop);
  LoopLocked_Disconnect();
  pa_threaded_mainloop_unlock(_loop);
  pa_threaded_mainloop_stop(_loop);
  pa_threaded_mainloop_free(_loop);
}

bool PulseAudioDeviceBackend::Connect(EventHandler handler) {
  pa_threaded_mainloop_lock(_loop);
  LoopLocked_Disconnect();
  _contextQ = pa_context_new(pa_threaded_mainloop_get_api(_loop), "Tamsel Sendro");
  pa_context_set_state_callback(_contextQ, &StaticHandleContextState, this);
  // No autospawn: the plug-in never starts a sound server of its own.
  bool isConnected =
      pa_context_connect(_contextQ, _serverQ ? _serverQ->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) >= 0 &&
      LoopLocked_WaitUntil([this] {
        pa_context_state_t state = pa_context_get_state(_contextQ);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      }) &&
      LoopLocked_IsContextReady();
  if (isConnected) {
    _handler = std::move(handler);
    pa_context_set_subscribe_callback(_contextQ, &StaticHandleSubscription, this);
    Answer answer(_loop);
    isConnected = LoopLocked_Complete(
        pa_context_subscribe(_contextQ,
                             static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                 PA_SUBSCRIPTION_MASK_SERVER),
                             &StaticHandleSuccess, &answer),
        answer);
  }
  if (isConnected) {
    _isSubscribed = true;
  } else {
    LoopLocked_Disconnect();
  }
  pa_threaded_mainloop_unlock(_loop);
  return isConnected;
}

std::optional<std::vector<AudioOutputDevice>> PulseAudioDeviceBackend::ListDevicesQ() {
  struct Listing : Answer {
    using Answer::Answer;
    std::vector<AudioOutputDevice> devices;
    bool isFailed = false;
  } listing(_loop);
  auto handleSink = [](pa_context*, const pa_sink_info* info, int eol, void* userData) noexcept {
    auto* listing = static_cast<Listing*>(userData);
    if (eol != 0) {
      listing->isFailed = eol < 0;
      listing->MarkAnswered();
      return;
    }
    AudioSinkProperties properties{ReadProperty(info->proplist, PA_PROP_DEVICE_BUS),
                                   ReadProperty(info->proplist, PA_PROP_DEVICE_CLASS),
                                   info->driver ? info->driver : "",
                                   ReadProperty(info->proplist, PA_PROP_DEVICE_PROFILE_NAME),
                                   info->active_port ? info->active_port->name : ""};
    listing->devices.push_back({info->description ? info->description : info->name, info->name,
                                info->index, MakeAudioTransportTypeFromSinkProperties(properties)});
  };
  pa_threaded_mainloop_lock(_loop);
  bool isListed = LoopLocked_IsContextReady() &&
                  LoopLocked_Complete(pa_context_get_sink_info_list(_contextQ, handleSink, &listing),
                                      listing) &&
                  !listing.isFailed;
  pa_threaded_mainloop_unlock(_loop);
  if (!isListed) {
    DebugLog("Tamsel::PulseAudioDeviceBackend::ListDevicesQ: The sinks could not be listed");
    return std::nullopt;
  }
  return std::move(listing.devices);
}

std::optional<std::string> PulseAudioDeviceBackend::ReadDefaultDeviceUidQ() {
  struct ServerInfo : Answer {
    using Answer::Answer;
    std::optional<std::string> defaultSinkNameQ;
  } answer(_loop);
  auto handleServerInfo = [](pa_context*, const pa_server_info* info, void* userData) noexcept {
    auto* answer = static_cast<ServerInfo*>(userData);
    if (info && info->default_sink_name) answer->defaultSinkNameQ = info->default_sink_name;
    answer->MarkAnswered();
  };
  pa_threaded_mainloop_lock(_loop);
  bool isRead = LoopLocked_IsContextReady() &&
                LoopLocked_Complete(pa_context_get_server_info(_contextQ, handleServerInfo, &answer),
                                    answer);
  pa_threaded_mainloop_unlock(_loop);
  if (!isRead) {
    DebugLog("Tamsel::PulseAudioDeviceBackend::ReadDefaultDeviceUidQ: The default sink could not be read");
    return std::nullopt;
  }
  return answer.defaultSinkNameQ;
}

void PulseAudioDeviceBackend::LoopLocked_Disconnect() {
  _isSubscribed = false;
  _handler = nullptr;
  if (!_contextQ) return;
  pa_context_set_state_callback(_contextQ, nullptr, nullptr);
  pa_context_set_subscribe_callback(_contextQ, nullptr, nullptr);
  pa_context_disconnect(_contextQ);
  pa_context_unref(_contextQ);
  _contextQ = nullptr;
}

bool PulseAudioDeviceBackend::LoopLocked_IsContextReady() const {
  return _contextQ && pa_context_get_state(_contextQ) == PA_CONTEXT_READY;
}

bool PulseAudioDeviceBackend::LoopLocked_WaitUntil(const std::function<bool()>& isDone) {
  // A timer on the loop wakes the waiter at the deadline, should the server stay silent.
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(_loop);
  timeval deadline;
  pa_timeval_add(pa_gettimeofday(&deadline),
                 std::chrono::duration_cast<std::chrono::microseconds>(kAnswerTimeout).count());
  bool isTimedOut = false;
  struct Wake {
    pa_threaded_mainloop* loop;
    bool* isTimedOut;
  } wake{_loop, &isTimedOut};
  pa_time_event* timer = api->time_new(
      api, &deadline,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userData) noexcept {
        auto* wake = static_cast<Wake*>(userData);
        *wake->isTimedOut = true;
        pa_threaded_mainloop_signal(wake->loop, 0);
      },
      &wake);
  bool done = isDone();
  while (!done && !isTimedOut) {
    pa_threaded_mainloop_wait(_loop);
    done = isDone();
  }
  api->time_free(timer);
  return done;
}

bool PulseAudioDeviceBackend::LoopLocked_Complete(pa_operation* operationQ, const Answer& answer) {
  if (!operationQ) return false;
  // A context that fails meanwhile cancels the request; its state change wakes the waiter.
  LoopLocked_WaitUntil([&] { return answer.isAnswered || !LoopLocked_IsContextReady(); });
  // After a cancel the answer's callback is never called: its data may go.
  if (!answer.isAnswered) pa_operation_cancel(operationQ);
  pa_operation_unref(operationQ);
  return answer.isAnswered;
}

void PulseAudioDeviceBackend::StaticHandleContextState(pa_context* context, void* userData) noexcept {
  auto* self = static_cast<PulseAudioDeviceBackend*>(userData);
  pa_threaded_mainloop_signal(self->_loop, 0);
  if (self->_isSubscribed && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    self->_isSubscribed = false;
    DebugLog("Tamsel::PulseAudioDeviceBackend::StaticHandleContextState: The connection to the "
             "sound server broke: {}", pa_strerror(pa_context_errno(context)));
    self->_handler(AudioDeviceEvent::ConnectionLost);
  }
}

void PulseAudioDeviceBackend::StaticHandleSubscription(pa_context*, pa_subscription_event_type_t type,
                                                       uint32_t, void* userData) noexcept {
  auto* self = static_cast<PulseAudioDeviceBackend*>(userData);
  if (!self->_handler) return;
  auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE) {
    // A sink came or went. A sink's own changes (its volume, its ports) leave the set as it was.
    self->_handler(AudioDeviceEvent::DeviceListChanged);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    // Among other things, the default sink changed.
    self->_handler(AudioDeviceEvent::DefaultDeviceChanged);
  }
}

void PulseAudioDeviceBackend::StaticHandleSuccess(pa_context*, int, void* userData) noexcept {
  static_cast<Answer*>(userData)->MarkAnswered();
}

}  // namespace

std::unique_ptr<AudioDeviceBackend> CreatePulseAudioDeviceBackendUp(const char* serverQ) {
  return std::make_unique<PulseAudioDeviceBackend>(serverQ);
}

uint32_t MakeAudioTransportTypeFromSinkProperties(const AudioSinkProperties& properties) {
  auto contains = [](const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
  };
  if (properties.driver == "module-combine-sink.c") return kAudioTransportTypeAggregate;
  if (contains(properties.driver, "raop") || contains(properties.driver, "tunnel")) {
    return kAudioTransportTypeAirPlay;
  }
  const std::string& bus = properties.bus;
  if (bus == "usb") return kAudioTransportTypeUsb;
  if (bus == "bluetooth") return kAudioTransportTypeBluetooth;
  if (bus == "firewire") return kAudioTransportTypeFireWire;
  if (bus == "thunderbolt") return kAudioTransportTypeThunderbolt;
  if (bus == "pci" || bus == "isa" || bus == "platform") {
    for (const std::string* name : {&properties.activePortName, &properties.profileName}) {
      if (contains(*name, "hdmi")) return kAudioTransportTypeHdmi;
      if (contains(*name, "displayport")) return kAudioTransportTypeDisplayPort;
    }
    return kAudioTransportTypeBuiltIn;
  }
  if (bus.empty() && (properties.deviceClass == "abstract" || properties.deviceClass == "filter")) {
    return kAudioTransportTypeVirtual;
  }
  return kAudioTransportTypeUnknown;
}

}  // namespace Tamsel
