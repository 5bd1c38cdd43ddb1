#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "04-Monitors/AudioDeviceBackend-Linux.h"
#include "04-Monitors/AudioOutputDeviceTesting.h"
#include "04-Monitors/MonitorsTestSupport.h"

namespace Tamsel {
namespace {

using Testing::MakeDevice;
using Testing::RecordingDelegate;

TEST(AudioOutputDeviceTest, TransportTypeFromSinkProperties) {
  struct Case {
    AudioSinkProperties properties;
    uint32_t transportType;
  } cases[] = {
      {{"pci", "sound", "module-alsa-card.c", "analog-stereo", "analog-output-speaker"},
       kAudioTransportTypeBuiltIn},
      {{"pci", "sound", "module-alsa-card.c", "hdmi-stereo", "hdmi-output-0"}, kAudioTransportTypeHdmi},
      {{"pci", "sound", "module-alsa-card.c", "", "displayport-output"}, kAudioTransportTypeDisplayPort},
      {{"platform", "sound", "", "", ""}, kAudioTransportTypeBuiltIn},
      {{"usb", "sound", "module-alsa-card.c", "analog-stereo", ""}, kAudioTransportTypeUsb},
      // A test's null sink that claims a bus is taken at its word.
      {{"usb", "abstract", "module-null-sink.c", "", ""}, kAudioTransportTypeUsb},
      {{"bluetooth", "sound", "module-bluez5-device.c", "a2dp_sink", ""}, kAudioTransportTypeBluetooth},
      {{"firewire", "sound", "", "", ""}, kAudioTransportTypeFireWire},
      {{"thunderbolt", "sound", "", "", ""}, kAudioTransportTypeThunderbolt},
      {{"", "abstract", "module-null-sink.c", "", ""}, kAudioTransportTypeVirtual},
      {{"", "filter", "module-echo-cancel.c", "", ""}, kAudioTransportTypeVirtual},
      {{"", "filter", "module-combine-sink.c", "", ""}, kAudioTransportTypeAggregate},
      {{"", "sound", "module-raop-sink.c", "", ""}, kAudioTransportTypeAirPlay},
      {{"", "sound", "module-tunnel-sink-new.c", "", ""}, kAudioTransportTypeAirPlay},
      {{"", "", "", "", ""}, kAudioTransportTypeUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeAudioTransportTypeFromSinkProperties(c.properties), c.transportType)
        << c.properties.bus << " " << c.properties.deviceClass << " " << c.properties.driver;
  }
}

// Against a PulseAudio daemon of the test's own, as the plug-in runs against the desktop's.
class AudioOutputDeviceManagerPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Testing::PulseAudioServer::IsAvailable()) GTEST_SKIP() << "pulseaudio and pactl are needed";
    _server = std::make_unique<Testing::PulseAudioServer>();
    ASSERT_TRUE(_server->IsRunning());
    // Chosen by hand: otherwise the server makes whichever sink it rates best its default, and a
    // sink that claims a USB bus rates above a null sink.
    ASSERT_TRUE(_server->SetDefaultSink("tamsel_null"));
    _manager = CreateAudioOutputDeviceManagerUp(&_delegate, _server->Address().c_str());
    _delegate.SetManager(_manager.get());
  }
  void TearDown() override {
    _manager.reset();
    _server.reset();
  }

  std::unique_ptr<Testing::PulseAudioServer> _server;
  RecordingDelegate _delegate;
  std::unique_ptr<AudioOutputDeviceManager> _manager;
};

TEST_F(AudioOutputDeviceManagerPulseTest, FollowsSinksAndTheDefaultSink) {
  std::vector<AudioOutputDevice> devices;
  std::optional<AudioOutputDevice> defaultDeviceQ;
  ASSERT_TRUE(_manager->FillDevices(&devices, &defaultDeviceQ));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].uid, "tamsel_null");
  EXPECT_EQ(devices[0].transportType, kAudioTransportTypeVirtual);
  ASSERT_TRUE(defaultDeviceQ);
  EXPECT_EQ(defaultDeviceQ->uid, "tamsel_null");

  std::string module = _server->LoadNullSink("tamsel_usb", "USB Headset", "usb");
  ASSERT_FALSE(module.empty());
  RecordingDelegate::Report added = _delegate.WaitForReport(1);
  EXPECT_EQ(added.kind, RecordingDelegate::Report::DeviceList);
  EXPECT_FALSE(added.defaultDeviceChanged);
  EXPECT_EQ(added.uids, (std::vector<std::string>{"tamsel_usb", "tamsel_null"}));
  ASSERT_TRUE(_manager->FillDevices(&devices, &defaultDeviceQ));
  EXPECT_EQ(devices[0].name, "USB Headset");
  EXPECT_EQ(devices[0].transportType, kAudioTransportTypeUsb);

  ASSERT_TRUE(_server->SetDefaultSink("tamsel_usb"));
  RecordingDelegate::Report defaultChanged = _delegate.WaitForReport(2);
  EXPECT_EQ(defaultChanged.kind, RecordingDelegate::Report::DefaultDevice);
  EXPECT_EQ(defaultChanged.defaultUidQ, "tamsel_usb");

  // The default sink goes; the server falls back to the other one. Its sink and server events may
  // come in either order: the change of default is told once, with the list or before it.
  ASSERT_TRUE(_server->UnloadModule(module));
  ASSERT_TRUE(Testing::WaitUntil(
      [&] {
        std::vector<RecordingDelegate::Report> reports = _delegate.Reports();
        return reports.back().kind == RecordingDelegate::Report::DeviceList &&
               reports.back().uids == std::vector<std::string>{"tamsel_null"};
      },
      10000));
  std::vector<RecordingDelegate::Report> reports = _delegate.Reports();
  std::vector<RecordingDelegate::Report> afterUnload(reports.begin() + 2, reports.end());
  auto defaultChanges = std::count_if(afterUnload.begin(), afterUnload.end(), [](const auto& report) {
    return report.kind == RecordingDelegate::Report::DefaultDevice || report.defaultDeviceChanged;
  });
  EXPECT_EQ(defaultChanges, 1) << afterUnload.size() << " reports";
  EXPECT_EQ(afterUnload.back().defaultUidQ, "tamsel_null");
  for (const auto& report : reports) EXPECT_EQ(report.threadName, "Tamsel:AudioOut");

  // The server goes away: the list can no longer be read, which is a change of its own.
  _server->Stop();
  RecordingDelegate::Report lost = _delegate.WaitForReport(reports.size() + 1);
  EXPECT_FALSE(lost.isRead);
  EXPECT_TRUE(lost.defaultDeviceChanged);
  EXPECT_TRUE(lost.uids.empty());
}

TEST(AudioOutputDeviceManagerWithoutServerTest, StartsEmptyAndUnread) {
  RecordingDelegate delegate;
  auto manager = CreateAudioOutputDeviceManagerUp(&delegate, "unix:/nonexistent/tamsel/native");
  std::vector<AudioOutputDevice> devices{MakeDevice("Stale", "stale")};
  std::optional<AudioOutputDevice> defaultDeviceQ = devices[0];
  EXPECT_FALSE(manager->FillDevices(&devices, &defaultDeviceQ));
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(defaultDeviceQ, std::nullopt);
}

}  // namespace
}  // namespace Tamsel
