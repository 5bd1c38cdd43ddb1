// What the audio output device tests share: devices made in one line and a delegate that records
// each report with the list that the handler reads from inside it, as the hub does.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "04-Monitors/AudioOutputDeviceManager-Linux.h"
#include "Support/DesktopServices.h"
#include "Support/Threads.h"

namespace Tamsel::Testing {

inline AudioOutputDevice MakeDevice(std::string name, std::string uid, uint32_t id = 0,
                                    uint32_t transportType = kAudioTransportTypeBuiltIn) {
  return {std::move(name), std::move(uid), id, transportType};
}

inline std::vector<std::string> Uids(const std::vector<AudioOutputDevice>& devices) {
  std::vector<std::string> uids;
  for (const AudioOutputDevice& device : devices) uids.push_back(device.uid);
  return uids;
}

// Records each report with what FillDevices gives from inside the handler.
class RecordingDelegate : public AudioOutputDeviceManagerDelegate {
 public:
  struct Report {
    enum Kind { DeviceList, DefaultDevice } kind;
    bool defaultDeviceChanged;
    bool isRead;
    std::vector<std::string> uids;
    std::optional<std::string> defaultUidQ;
    std::string threadName;
  };

  void AudioOutputDeviceManager_HandleDeviceListChanged(bool defaultDeviceChanged) override {
    Record(Report::DeviceList, defaultDeviceChanged);
  }
  void AudioOutputDeviceManager_HandleDefaultDeviceChanged() override {
    Record(Report::DefaultDevice, false);
  }

  void SetManager(AudioOutputDeviceManager* manager) { _manager = manager; }
  std::vector<Report> Reports() {
    std::lock_guard lock(_mutex);
    return _reports;
  }
  // Waits for the `count`th report and returns it; fails the test when it does not come.
  Report WaitForReport(size_t count) {
    bool arrived = WaitUntil([&] { return Reports().size() >= count; }, 10000);
    EXPECT_TRUE(arrived) << "report " << count << " did not come";
    std::vector<Report> reports = Reports();
    return arrived ? reports[count - 1] : Report{};
  }

 private:
  void Record(Report::Kind kind, bool defaultDeviceChanged) {
    std::vector<AudioOutputDevice> devices;
    std::optional<AudioOutputDevice> defaultDeviceQ;
    bool isRead = _manager->FillDevices(&devices, &defaultDeviceQ);
    std::optional<std::string> defaultUidQ;
    if (defaultDeviceQ) defaultUidQ = defaultDeviceQ->uid;
    std::lock_guard lock(_mutex);
    _reports.push_back({kind, defaultDeviceChanged, isRead, Uids(devices), defaultUidQ,
                        CurrentThreadName()});
  }

  AudioOutputDeviceManager* _manager = nullptr;
  std::mutex _mutex;
  std::vector<Report> _reports;
};

}  // namespace Tamsel::Testing
