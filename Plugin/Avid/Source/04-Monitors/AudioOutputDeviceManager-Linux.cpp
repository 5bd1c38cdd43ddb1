#include "04-Monitors/AudioOutputDeviceManager-Linux.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "01-Base1/ThreadWork.h"
#include "04-Monitors/AudioDeviceBackend-Linux.h"
#include "Settings/Config.h"

namespace Tamsel {

bool AreAudioOutputDeviceQsEqual(const std::optional<AudioOutputDevice>& a,
                                 const std::optional<AudioOutputDevice>& b) {
  if (!a || !b) return !a && !b;
  return a->uid == b->uid;
}

std::optional<std::string> FixAudioMonitorDeviceUid(const std::vector<AudioOutputDevice>& devices,
                                                    const std::string& uid) {
  if (uid == Get_Config_AudioMonitorDeviceUid_None()) return std::nullopt;
  if (uid == Get_Config_AudioMonitorDeviceUid_Default()) return std::nullopt;
  bool isListed = std::any_of(devices.begin(), devices.end(),
                              [&](const AudioOutputDevice& device) { return device.uid == uid; });
  if (isListed) return std::nullopt;
  if (devices.empty()) return Get_Config_AudioMonitorDeviceUid_None();
  return devices.front().uid;
}

void SortAudioOutputDevices(std::vector<AudioOutputDevice>* devices) {
  std::stable_sort(devices->begin(), devices->end(),
                   [](const AudioOutputDevice& a, const AudioOutputDevice& b) {
                     // std::string compares as unsigned bytes: byte order, a proper prefix first.
                     return std::tie(a.transportType, a.name) < std::tie(b.transportType, b.name);
                   });
}

std::optional<AudioOutputDevice> FindDefaultOutputDevice(const std::vector<AudioOutputDevice>& devices,
                                                         const std::optional<std::string>& defaultUidQ) {
  if (devices.empty()) return std::nullopt;
  if (defaultUidQ) {
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&](const AudioOutputDevice& device) { return device.uid == *defaultUidQ; });
    if (found != devices.end()) return *found;
  }
  return devices.front();
}

namespace {

using Clock = std::chrono::steady_clock;

// A default that appears, disappears or becomes another device. The server names its default by
// uid, and a device's id changes when it is made anew, so the uid tells the identity.
bool HasDefaultDeviceChanged(const std::optional<AudioOutputDevice>& before,
                             const std::optional<AudioOutputDevice>& after) {
  return !AreAudioOutputDeviceQsEqual(before, after);
}

// The manager keeps the backend's work on its own thread: the backend's events only queue work
// there, and a failed connection or read is tried again later.
//
// Lock order: the backend's own lock (its events are queued holding it), then _queueMutex.
// _mutex is never held together with _queueMutex, nor while the backend or the delegate is called.
class AudioOutputDeviceManagerImp : public virtual AudioOutputDeviceManager {
 public:
  AudioOutputDeviceManagerImp(AudioOutputDeviceManagerDelegate* delegate,
                              std::unique_ptr<AudioDeviceBackend> backendUp,
                              double retryIntervalSeconds);
  ~AudioOutputDeviceManagerImp() override;

  bool FillDevices(std::vector<AudioOutputDevice>* devicesPtr,
                   std::optional<AudioOutputDevice>* defaultDeviceQPtr) override;

 private:
  enum class Work { Connect, ReadDeviceList, ReadDefaultDevice, Reconnect };

  // Reads the list and the default from a fresh connection; false when there is no server.
  bool ConnectAndRead(bool shouldReport);
  // The first connection, made before the factory returns: nothing is reported for it.
  void ReadInitialDevices();

  void RunWorkThread();
  void Post(Work work, Clock::duration delay = Clock::duration::zero());
  void PostRetry(Work work);
  void Do(Work work);

  // `shouldReport` is false only for the first list, which the factory returns with.
  void HandleDeviceListChanged(bool shouldReport = true);
  void HandleDefaultOutputDeviceChanged();
  void HandleConnectionLost();
  // Stores a new listing (none: the list could not be read) unless it holds the same set of uids,
  // and reports a change. Returns whether the list was read.
  bool ApplyListing(std::optional<std::vector<AudioOutputDevice>> devicesQ,
                    const std::optional<std::string>& defaultUidQ, bool shouldReport);

  AudioOutputDeviceManagerDelegate* _delegate;

  std::mutex _mutex;
  std::vector<AudioOutputDevice> _devices;              // guarded by _mutex
  std::unordered_set<std::string> _deviceUids;          // guarded by _mutex
  std::optional<AudioOutputDevice> _defaultDeviceQ;     // guarded by _mutex
  bool _isDeviceListRead = false;                       // guarded by _mutex

  std::unique_ptr<AudioDeviceBackend> _backendUp;
  const Clock::duration _firstRetryInterval;
  Clock::duration _retryInterval;  // work thread only

  std::mutex _queueMutex;
  std::condition_variable _queueCondition;
  std::multimap<Clock::time_point, Work> _queue;  // guarded by _queueMutex; by due time
  bool _shouldStop = false;                        // guarded by _queueMutex
  std::thread _workThread;
};

AudioOutputDeviceManagerImp::AudioOutputDeviceManagerImp(AudioOutputDeviceManagerDelegate* delegate,
                                                         std::unique_ptr<AudioDeviceBackend> backendUp,
                                                         double retryIntervalSeconds)
    : _delegate(delegate),
      _backendUp(std::move(backendUp)),
      _firstRetryInterval(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(retryIntervalSeconds))),
      _retryInterval(_firstRetryInterval) {
  Check(delegate);
  Check(_backendUp);
  ReadInitialDevices();
  _workThread = std::thread([this] { RunWorkThread(); });
}

AudioOutputDeviceManagerImp::~AudioOutputDeviceManagerImp() {
  {
    std::lock_guard lock(_queueMutex);
    _shouldStop = true;
  }
  _queueCondition.notify_one();
  _workThread.join();
  // No event reaches the queue once the backend is gone.
  _backendUp.reset();
}

bool AudioOutputDeviceManagerImp::FillDevices(std::vector<AudioOutputDevice>* devicesPtr,
                                              std::optional<AudioOutputDevice>* defaultDeviceQPtr) {
  Check(devicesPtr);
  Check(defaultDeviceQPtr);
  std::lock_guard lock(_mutex);
  *devicesPtr = _devices;
  *defaultDeviceQPtr = _defaultDeviceQ;
  return _isDeviceListRead;
}

void AudioOutputDeviceManagerImp::ReadInitialDevices() {
  if (ConnectAndRead(false)) return;
  DebugLog("Tamsel::AudioOutputDeviceManagerImp::ReadInitialDevices: No sound server answered: no "
           "audio output devices for now");
  PostRetry(Work::Connect);
}

bool AudioOutputDeviceManagerImp::ConnectAndRead(bool shouldReport) {
  bool isConnected = _backendUp->Connect([this](AudioDeviceEvent event) {
    switch (event) {
      case AudioDeviceEvent::DeviceListChanged: Post(Work::ReadDeviceList); break;
      case AudioDeviceEvent::DefaultDeviceChanged: Post(Work::ReadDefaultDevice); break;
      case AudioDeviceEvent::ConnectionLost: Post(Work::Reconnect); break;
    }
  });
  if (!isConnected) return false;
  HandleDeviceListChanged(shouldReport);
  return true;
}

void AudioOutputDeviceManagerImp::RunWorkThread() {
  SetThreadName("Tamsel:AudioOutputDevices");
  std::unique_lock lock(_queueMutex);
  for (;;) {
    if (_shouldStop) return;
    if (_queue.empty()) {
      _queueCondition.wait(lock);
      continue;
    }
    auto next = _queue.begin();
    if (next->first > Clock::now()) {
      _queueCondition.wait_until(lock, next->first);
      continue;
    }
    Work work = next->second;
    _queue.erase(next);
    lock.unlock();
    RunThreadWork("Tamsel::AudioOutputDeviceManagerImp::RunWorkThread", [&] { Do(work); });
    lock.lock();
  }
}

void AudioOutputDeviceManagerImp::Post(Work work, Clock::duration delay) {
  {
    std::lock_guard lock(_queueMutex);
    _queue.emplace(Clock::now() + delay, work);
  }
  _queueCondition.notify_one();
}

void AudioOutputDeviceManagerImp::PostRetry(Work work) {
  Post(work, _retryInterval);
  _retryInterval = std::min(_retryInterval * 2, _firstRetryInterval * 8);
}

void AudioOutputDeviceManagerImp::Do(Work work) {
  switch (work) {
    case Work::Connect:
      if (ConnectAndRead(true)) {
        DebugLog("Tamsel::AudioOutputDeviceManagerImp::Do: Connected to the sound server");
      } else {
        PostRetry(Work::Connect);
      }
      break;
    case Work::ReadDeviceList: HandleDeviceListChanged(); break;
    case Work::ReadDefaultDevice: HandleDefaultOutputDeviceChanged(); break;
    case Work::Reconnect: HandleConnectionLost(); break;
  }
}

void AudioOutputDeviceManagerImp::HandleDeviceListChanged(bool shouldReport) {
  std::optional<std::vector<AudioOutputDevice>> devicesQ = _backendUp->ListDevicesQ();
  std::optional<std::string> defaultUidQ;
  if (devicesQ) defaultUidQ = _backendUp->ReadDefaultDeviceUidQ();
  if (ApplyListing(std::move(devicesQ), defaultUidQ, shouldReport)) {
    _retryInterval = _firstRetryInterval;
  } else {
    // Connected, but the server did not answer in time: ask again later.
    PostRetry(Work::ReadDeviceList);
  }
}

bool AudioOutputDeviceManagerImp::ApplyListing(std::optional<std::vector<AudioOutputDevice>> devicesQ,
                                               const std::optional<std::string>& defaultUidQ,
                                               bool shouldReport) {
  bool isRead = devicesQ.has_value();
  std::vector<AudioOutputDevice> devices = std::move(devicesQ).value_or(std::vector<AudioOutputDevice>{});
  SortAudioOutputDevices(&devices);
  std::unordered_set<std::string> uids;
  for (const AudioOutputDevice& device : devices) uids.insert(device.uid);

  bool defaultDeviceChanged = false;
  {
    std::lock_guard lock(_mutex);
    // Names, order, ids and transport types that change without a device coming or going are not
    // taken over: only the set of uids counts, and whether it could be read at all.
    if (isRead == _isDeviceListRead && uids == _deviceUids) return isRead;
    std::optional<AudioOutputDevice> previousDefaultQ = std::move(_defaultDeviceQ);
    _defaultDeviceQ = FindDefaultOutputDevice(devices, defaultUidQ);
    _devices = std::move(devices);
    _deviceUids = std::move(uids);
    _isDeviceListRead = isRead;
    defaultDeviceChanged = HasDefaultDeviceChanged(previousDefaultQ, _defaultDeviceQ);
  }
  if (shouldReport) _delegate->AudioOutputDeviceManager_HandleDeviceListChanged(defaultDeviceChanged);
  return isRead;
}

void AudioOutputDeviceManagerImp::HandleDefaultOutputDeviceChanged() {
  std::optional<std::string> defaultUidQ = _backendUp->ReadDefaultDeviceUidQ();
  bool defaultDeviceChanged = false;
  {
    std::lock_guard lock(_mutex);
    // The stored list is not read anew: a new default that is not in it yet leaves the first
    // stored device the default until the list's own event is handled.
    std::optional<AudioOutputDevice> defaultDeviceQ = FindDefaultOutputDevice(_devices, defaultUidQ);
    defaultDeviceChanged = HasDefaultDeviceChanged(_defaultDeviceQ, defaultDeviceQ);
    _defaultDeviceQ = std::move(defaultDeviceQ);
  }
  if (defaultDeviceChanged) _delegate->AudioOutputDeviceManager_HandleDefaultDeviceChanged();
}

void AudioOutputDeviceManagerImp::HandleConnectionLost() {
  // Whatever was queued for the old connection has nothing left to read.
  {
    std::lock_guard lock(_queueMutex);
    _queue.clear();
  }
  ApplyListing(std::nullopt, std::nullopt, true);
  _retryInterval = _firstRetryInterval;
  PostRetry(Work::Connect);
}

}  // namespace

std::unique_ptr<AudioOutputDeviceManager> CreateAudioOutputDeviceManagerUpWithBackend(
    AudioOutputDeviceManagerDelegate* delegate, std::unique_ptr<AudioDeviceBackend> backendUp,
    double retryIntervalSeconds) {
  return std::make_unique<AudioOutputDeviceManagerImp>(delegate, std::move(backendUp),
                                                       retryIntervalSeconds);
}

std::unique_ptr<AudioOutputDeviceManager> CreateAudioOutputDeviceManagerUp(
    AudioOutputDeviceManagerDelegate* delegate, const char* pulseServerQ) {
  return CreateAudioOutputDeviceManagerUpWithBackend(
      delegate, CreatePulseAudioDeviceBackendUp(pulseServerQ), 1.0);
}

}  // namespace Tamsel
