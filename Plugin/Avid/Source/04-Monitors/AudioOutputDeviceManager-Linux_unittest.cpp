/*
 * Tests the sorting, equality and default-choosing functions with plain values, then runs a real
 * manager against a sound server scripted in memory. A test changes the server's state first and
 * then sends an event through the handler that the manager passed to Connect. The manager's own
 * thread reads the new state back through the backend and reports to the recording delegate, on
 * which the test waits by report number. Test thread and manager thread share the scripted state,
 * so its mutex guards it once the manager runs.
 */
#include "04-Monitors/AudioOutputDeviceManager-Linux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "01-Base1/Check.h"
#include "04-Monitors/AudioDeviceBackend-Linux.h"
#include "04-Monitors/AudioOutputDeviceTesting.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using Testing::MakeDevice;
using Testing::RecordingDelegate;
using Testing::Uids;


TEST(AudioOutputDeviceTest, SortsByTransportTypeThenByNameBytes) {
  std::vector<AudioOutputDevice> devices{
      MakeDevice("USB b", "usb-b", 1, kAudioTransportTypeUsb),
      MakeDevice("Virtual", "virt", 2, kAudioTransportTypeVirtual),
      MakeDevice("alpha", "usb-alpha", 3, kAudioTransportTypeUsb),
      MakeDevice("Zeta", "usb-zeta", 4, kAudioTransportTypeUsb),
      MakeDevice("Zet", "usb-zet", 5, kAudioTransportTypeUsb),
      MakeDevice("Speakers", "bltn", 6, kAudioTransportTypeBuiltIn),
      MakeDevice("Unknown", "unknown", 7, kAudioTransportTypeUnknown),
      MakeDevice("HDMI", "hdmi", 8, kAudioTransportTypeHdmi),
      MakeDevice("Headset", "blue", 9, kAudioTransportTypeBluetooth),
      MakeDevice("Speaker", "airp", 10, kAudioTransportTypeAirPlay),
      MakeDevice("Both", "grup", 11, kAudioTransportTypeAggregate),
      MakeDevice("Monitor", "dprt", 12, kAudioTransportTypeDisplayPort),
      MakeDevice("Dock", "thun", 13, kAudioTransportTypeThunderbolt),
  };
  SortAudioOutputDevices(&devices);
  // The codes compare as big-endian numbers, so they sort like their text: "bltn" comes before
  // "blue" because 't' (0x74) is below 'u' (0x75). Among the USB names, capitals precede small
  // letters, so "alpha" is last, and "Zet" precedes "Zeta" as its prefix.
  EXPECT_EQ(Uids(devices),
            (std::vector<std::string>{"unknown", "airp", "bltn", "blue", "dprt", "grup", "hdmi",
                                      "thun", "usb-b", "usb-zet", "usb-zeta", "usb-alpha", "virt"}));
}

// `renamed` differs from `a` in name, id and transport type yet counts as equal, while `b` differs
// in the uid alone and does not.
TEST(AudioOutputDeviceTest, EqualityComparesUidsOnly) {
  std::optional<AudioOutputDevice> none;
  std::optional<AudioOutputDevice> a = MakeDevice("A", "sink-a", 1);
  std::optional<AudioOutputDevice> renamed = MakeDevice("Other", "sink-a", 9, kAudioTransportTypeUsb);
  std::optional<AudioOutputDevice> b = MakeDevice("A", "sink-b", 1);
  EXPECT_TRUE(AreAudioOutputDeviceQsEqual(none, none));
  EXPECT_FALSE(AreAudioOutputDeviceQsEqual(none, a));
  EXPECT_FALSE(AreAudioOutputDeviceQsEqual(a, none));
  EXPECT_TRUE(AreAudioOutputDeviceQsEqual(a, renamed));
  EXPECT_FALSE(AreAudioOutputDeviceQsEqual(a, b));
}

// A row without a replacement means that the uid may stay. "*" has no special meaning here and is
// replaced like an unplugged device's uid.
TEST(AudioOutputDeviceTest, FixAudioMonitorDeviceUid) {
  const std::vector<AudioOutputDevice> two{MakeDevice("First", "first"), MakeDevice("Second", "second")};
  const std::vector<AudioOutputDevice> none;
  struct Case {
    const std::vector<AudioOutputDevice>* devices;
    std::string uid;
    std::optional<std::string> replacement;
  } cases[] = {
      {&two, "-", std::nullopt},         {&two, "~", std::nullopt},
      {&two, "second", std::nullopt},    {&two, "*", "first"},
      {&two, "unplugged", "first"},      {&two, "", "first"},
      {&two, "Second", "first"},  // byte for byte
      {&none, "-", std::nullopt},        {&none, "~", std::nullopt},
      {&none, "first", "-"},             {&none, "*", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FixAudioMonitorDeviceUid(*c.devices, c.uid), c.replacement) << "uid \"" << c.uid << "\"";
  }
}

TEST(AudioOutputDeviceTest, FindDefaultOutputDevice) {
  const std::vector<AudioOutputDevice> two{MakeDevice("First", "first"), MakeDevice("Second", "second")};
  // An empty list gives no device even when a uid is asked for. The lines below may dereference
  // the result only because their list is not empty.
  EXPECT_EQ(FindDefaultOutputDevice({}, "first"), std::nullopt);
  EXPECT_EQ(FindDefaultOutputDevice(two, "second")->uid, "second");
  EXPECT_EQ(FindDefaultOutputDevice(two, "gone")->uid, "first");
  EXPECT_EQ(FindDefaultOutputDevice(two, std::nullopt)->uid, "first");
}

// A sound server that the test scripts: what it lists, which device is its default, whether it
// answers, and the events it sends.
struct ScriptedServer {
  // Guards all the fields below. Tests write them without it only before the manager exists, when
  // no other thread reads them.
  std::mutex mutex;
  // While false, connecting fails and so does listing. Clearing it sends no event: a test that
  // wants the manager to notice must send ConnectionLost itself.
  bool isReachable = true;
  // Makes listing fail while the connection stays up, which leads the manager to retry the read
  // rather than the connection.
  bool isListingFailing = false;
  std::vector<AudioOutputDevice> devices;
  std::optional<std::string> defaultUidQ;
  // Empty until a Connect succeeds, and replaced by each later successful one. It captures the
  // manager, so nothing may be sent after the manager is destroyed.
  AudioDeviceBackend::EventHandler handler;

  // The handler is copied under the lock but called without it, so the manager's queue lock is
  // never taken while this mutex is held. The call only queues work; the effect shows later, on
  // the manager's thread.
  void Send(AudioDeviceEvent event) {
    AudioDeviceBackend::EventHandler copy;
    {
      std::lock_guard lock(mutex);
      copy = handler;
    }
    ASSERT_TRUE(copy);
    copy(event);
  }
  // Replaces list and default under one lock but tells the manager nothing. The manager fetches
  // the two in separate calls, so a change can still fall between them.
  void Change(std::vector<AudioOutputDevice> newDevices, std::optional<std::string> newDefaultUidQ) {
    std::lock_guard lock(mutex);
    devices = std::move(newDevices);
    defaultUidQ = std::move(newDefaultUidQ);
  }
};

class ScriptedBackend : public AudioDeviceBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<ScriptedServer> server) : _server(std::move(server)) {}
  bool Connect(EventHandler handler) override {
    std::lock_guard lock(_server->mutex);
    if (!_server->isReachable) return false;
    _server->handler = std::move(handler);
    return true;
  }
  std::optional<std::vector<AudioOutputDevice>> ListDevicesQ() override {
    std::lock_guard lock(_server->mutex);
    if (!_server->isReachable || _server->isListingFailing) return std::nullopt;
    return _server->devices;
  }
  // Answers even when the server is unreachable. That does not disturb a failed listing, because
  // the manager asks for the default there only after it got a list.
  std::optional<std::string> ReadDefaultDeviceUidQ() override {
    std::lock_guard lock(_server->mutex);
    return _server->defaultUidQ;
  }

 private:
  // Shared with the fixture, so a test can go on scripting the server after the backend has moved
  // into the manager.
  std::shared_ptr<ScriptedServer> _server;
};

class AudioOutputDeviceManagerTest : public ::testing::Test {
 protected:
  // Call this after scripting the initial state, since the factory already reads it. With 0.05
  // seconds as first interval, retries wait 50, 100, 200 and then at most 400 ms, which keeps the
  // reconnection tests short.
  void Start() {
    _manager = CreateAudioOutputDeviceManagerUpWithBackend(
        &_delegate, std::make_unique<ScriptedBackend>(_server), 0.05);
    _delegate.SetManager(_manager.get());
  }
  bool Fill(std::vector<std::string>* uids, std::optional<std::string>* defaultUidQ) {
    std::vector<AudioOutputDevice> devices;
    std::optional<AudioOutputDevice> defaultDeviceQ;
    bool isRead = _manager->FillDevices(&devices, &defaultDeviceQ);
    *uids = Uids(devices);
    *defaultUidQ = defaultDeviceQ ? std::optional<std::string>(defaultDeviceQ->uid) : std::nullopt;
    return isRead;
  }

  std::shared_ptr<ScriptedServer> _server = std::make_shared<ScriptedServer>();
  RecordingDelegate _delegate;
  // Declared last and therefore destroyed first: the manager's destructor joins its thread while
  // the delegate that the thread calls still exists.
  std::unique_ptr<AudioOutputDeviceManager> _manager;
};

// By transport code these three sort as speakers ("bltn"), dock ("thun"), headset ("usb "), the
// order that the expected lists below follow.
const AudioOutputDevice kSpeakers = MakeDevice("Speakers", "speakers", 1, kAudioTransportTypeBuiltIn);
const AudioOutputDevice kHeadset = MakeDevice("Headset", "headset", 2, kAudioTransportTypeUsb);
const AudioOutputDevice kDock = MakeDevice("Dock", "dock", 3, kAudioTransportTypeThunderbolt);

TEST_F(AudioOutputDeviceManagerTest, ListsSortedBeforeTheFactoryReturns) {
  // The capture outlives the manager's thread, which logs too.
  Testing::LogCapture log;
  // The headset is listed first but sorts second, so the checks tell sorting from mere copying,
  // and the server's default from the fallback to the first device.
  _server->Change({kHeadset, kSpeakers}, "headset");
  Start();
  std::vector<std::string> uids;
  std::optional<std::string> defaultUidQ;
  EXPECT_TRUE(Fill(&uids, &defaultUidQ));
  EXPECT_EQ(uids, (std::vector<std::string>{"speakers", "headset"}));
  EXPECT_EQ(defaultUidQ, "headset");
  // The first list is handed over by the factory's return, not by a report.
  EXPECT_TRUE(_delegate.Reports().empty());

  std::vector<AudioOutputDevice> devices;
  std::optional<AudioOutputDevice> defaultDeviceQ;
  EXPECT_THROW(_manager->FillDevices(nullptr, &defaultDeviceQ), CheckException);
  EXPECT_TRUE(log.Contains("devicesPtr"));
  EXPECT_THROW(_manager->FillDevices(&devices, nullptr), CheckException);
  EXPECT_TRUE(log.Contains("defaultDeviceQPtr"));
  // The log capture is a local and would be destroyed before the fixture's manager, so the manager
  // and its thread must be ended here.
  _manager.reset();
}

TEST_F(AudioOutputDeviceManagerTest, ReportsChangesOfTheSetWithWhetherTheDefaultChanged) {
  _server->Change({kSpeakers, kHeadset}, "speakers");
  Start();

  // The same uids with other names and ids: nothing to report, nothing taken over. The set change
  // that follows is the first report.
  AudioOutputDevice renamed = MakeDevice("Renamed", "headset", 7, kAudioTransportTypeUsb);
  _server->Change({renamed, kSpeakers}, "speakers");
  _server->Send(AudioDeviceEvent::DeviceListChanged);
  // The manager may handle the first event only after this change. It then reports the dock at
  // once and finds nothing new at the second event, so report 1 is the same either way.
  _server->Change({kSpeakers, kHeadset, kDock}, "speakers");
  _server->Send(AudioDeviceEvent::DeviceListChanged);
  RecordingDelegate::Report added = _delegate.WaitForReport(1);
  EXPECT_EQ(added.kind, RecordingDelegate::Report::DeviceList);
  EXPECT_FALSE(added.defaultDeviceChanged);
  EXPECT_TRUE(added.isRead);
  EXPECT_EQ(added.uids, (std::vector<std::string>{"speakers", "dock", "headset"}));
  EXPECT_EQ(added.threadName, "Tamsel:AudioOut");  // the kernel keeps 15 bytes of the name

  // The default device goes with the set.
  _server->Change({kHeadset, kDock}, "headset");
  // The speakers were the default and are now gone, so a single report covers both the smaller set
  // and the move to the headset.
  _server->Send(AudioDeviceEvent::DeviceListChanged);
  RecordingDelegate::Report removed = _delegate.WaitForReport(2);
  EXPECT_TRUE(removed.defaultDeviceChanged);
  EXPECT_EQ(removed.defaultUidQ, "headset");

  // The last device goes: the default disappears, and that is a change too.
  _server->Change({}, std::nullopt);
  _server->Send(AudioDeviceEvent::DeviceListChanged);
  RecordingDelegate::Report empty = _delegate.WaitForReport(3);
  EXPECT_TRUE(empty.defaultDeviceChanged);
  // An empty list that was read is a valid answer, distinct from the empty list left by a failed
  // read.
  EXPECT_TRUE(empty.isRead);
  EXPECT_TRUE(empty.uids.empty());
  EXPECT_EQ(empty.defaultUidQ, std::nullopt);
}

TEST_F(AudioOutputDeviceManagerTest, ReportsTheDefaultOnlyWhenItBecomesAnotherDevice) {
  _server->Change({kSpeakers, kHeadset}, "speakers");
  Start();

  // Silence cannot be waited for. Instead, report 1 below must already be the change to the
  // headset.
  _server->Send(AudioDeviceEvent::DefaultDeviceChanged);  // the same default: nothing
  _server->Change({kSpeakers, kHeadset}, "headset");
  _server->Send(AudioDeviceEvent::DefaultDeviceChanged);
  RecordingDelegate::Report changed = _delegate.WaitForReport(1);
  EXPECT_EQ(changed.kind, RecordingDelegate::Report::DefaultDevice);
  EXPECT_EQ(changed.defaultUidQ, "headset");

  // A new default that the stored list does not hold yet: the first stored device stands in until
  // the list's own event comes, which then reports the default as changed with it.
  _server->Change({kSpeakers, kHeadset, kDock}, "dock");
  _server->Send(AudioDeviceEvent::DefaultDeviceChanged);
  RecordingDelegate::Report standIn = _delegate.WaitForReport(2);
  EXPECT_EQ(standIn.kind, RecordingDelegate::Report::DefaultDevice);
  // "dock" is not among the stored speakers and headset, so the default falls back to the
  // speakers. That differs from the headset before, hence a report.
  EXPECT_EQ(standIn.defaultUidQ, "speakers");
  _server->Send(AudioDeviceEvent::DeviceListChanged);
  RecordingDelegate::Report listed = _delegate.WaitForReport(3);
  EXPECT_EQ(listed.kind, RecordingDelegate::Report::DeviceList);
  EXPECT_TRUE(listed.defaultDeviceChanged);
  EXPECT_EQ(listed.defaultUidQ, "dock");
  // One report for each real change; the repeated default at the start added none.
  EXPECT_EQ(_delegate.Reports().size(), 3u);
}

TEST_F(AudioOutputDeviceManagerTest, AListThatCannotBeReadIsToldApartAndReadAgain) {
  _server->isReachable = false;
  Start();
  std::vector<std::string> uids;
  std::optional<std::string> defaultUidQ;
  EXPECT_FALSE(Fill(&uids, &defaultUidQ));
  EXPECT_TRUE(uids.empty());

  // A server appears: its list is reported, read.
  _server->Change({kSpeakers}, "speakers");
  {
    // Set only after the list is in place: a retry that connected earlier would read an empty list
    // and make that report 1.
    std::lock_guard lock(_server->mutex);
    _server->isReachable = true;
  }
  // No event is sent here; the manager's timed retry finds the server.
  RecordingDelegate::Report connected = _delegate.WaitForReport(1);
  EXPECT_TRUE(connected.isRead);
  EXPECT_TRUE(connected.defaultDeviceChanged);
  EXPECT_EQ(connected.uids, (std::vector<std::string>{"speakers"}));

  // A listing that fails leaves an unread, empty list, and is tried again.
  {
    std::lock_guard lock(_server->mutex);
    _server->isListingFailing = true;
  }
  // The manager reports the failure once. Further failed retries leave the same unread, empty
  // state and stay silent, so report 3 is the successful read.
  _server->Send(AudioDeviceEvent::DeviceListChanged);
  RecordingDelegate::Report failed = _delegate.WaitForReport(2);
  EXPECT_FALSE(failed.isRead);
  EXPECT_TRUE(failed.uids.empty());
  EXPECT_TRUE(failed.defaultDeviceChanged);
  {
    std::lock_guard lock(_server->mutex);
    _server->isListingFailing = false;
  }
  RecordingDelegate::Report readAgain = _delegate.WaitForReport(3);
  EXPECT_TRUE(readAgain.isRead);
  EXPECT_EQ(readAgain.uids, (std::vector<std::string>{"speakers"}));

  // The server goes away, and comes back.
  {
    std::lock_guard lock(_server->mutex);
    // Cleared before the event is sent, so that the retries that follow the loss keep failing,
    // without reports, until the server is made reachable again.
    _server->isReachable = false;
  }
  _server->Send(AudioDeviceEvent::ConnectionLost);
  RecordingDelegate::Report lost = _delegate.WaitForReport(4);
  EXPECT_FALSE(lost.isRead);
  EXPECT_TRUE(lost.defaultDeviceChanged);
  {
    std::lock_guard lock(_server->mutex);
    _server->isReachable = true;
  }
  // The retry connects anew and reads the list, again without any event from the server.
  EXPECT_TRUE(_delegate.WaitForReport(5).isRead);
}

}  // namespace
}  // namespace Tamsel
