// Alerts as desktop notifications, against python3-dbusmock's notification daemon on a private
// session bus that each test starts for itself.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "01-Base1/MainQueue.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "Support/DesktopServices.h"
#include "Support/FakeBrowser.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One Notify call as the daemon received it, reduced to what the tests compare. The actions keep
// their flat D-Bus order of key, label, key, label, so one button takes two entries.
struct ShownNotification {
  std::string appName;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  // Stays -1 when the call carries no urgency hint. No byte value equals that, so a missing hint
  // fails the comparisons with 1 and 2.
  int urgency = -1;
};

// Unpacks the eight arguments of a Notify call in the order of its signature. The caller keeps its
// reference to the call, and the result holds copies, so it may outlive the variant.
ShownNotification Decode(GVariant* call) {
  ShownNotification shown;
  const gchar* appName = nullptr;
  guint32 replacesId = 0;
  const gchar* icon = nullptr;
  const gchar* summary = nullptr;
  const gchar* body = nullptr;
  GVariantIter* actions = nullptr;
  GVariant* hints = nullptr;
  gint32 timeout = 0;
  // The strings marked with & are borrowed from the call, while the iterator and the hints
  // dictionary are handed over, hence the free and the unref below.
  g_variant_get(call, "(&su&s&s&sas@a{sv}i)", &appName, &replacesId, &icon, &summary, &body,
                &actions, &hints, &timeout);
  shown.appName = appName;
  shown.summary = summary;
  shown.body = body;
  const gchar* action = nullptr;
  while (g_variant_iter_loop(actions, "&s", &action)) shown.actions.push_back(action);
  g_variant_iter_free(actions);
  guchar urgency = 0;
  // The lookup succeeds only for a hint of type byte; one of another type leaves the -1 in place.
  if (g_variant_lookup(hints, "urgency", "y", &urgency)) shown.urgency = urgency;
  g_variant_unref(hints);
  return shown;
}

// Gives each test its own bus and main queue. The daemon is left for the test to start, so that a
// bus without a notification service can be tested too.
class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Testing::IsToolAvailable("dbus-daemon") ||
        !g_file_test("/usr/lib/python3/dist-packages/dbusmock", G_FILE_TEST_IS_DIR)) {
      GTEST_SKIP() << "dbus-daemon or python3-dbusmock is not installed";
    }
    _bus = std::make_unique<Testing::PrivateSessionBus>();
    ASSERT_TRUE(_bus->IsRunning()) << "the private session bus did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", _bus->Address().c_str(), 1);
    // Created after the environment names the private bus, so that code run on the queue finds
    // this address and not that of the desktop session.
    _queue = CreateMainQueueUp();
  }

  // The queue goes first, while the bus and daemon that its alerts talk to still run, and the
  // daemon goes before the bus it was built on. After a skip all three are null and the resets do
  // nothing.
  void TearDown() override {
    _queue.reset();
    _daemon.reset();
    _bus.reset();
  }

  // Must run before WaitForNotifications or any emitted signal, since those dereference _daemon.
  void StartDaemon() {
    _daemon = std::make_unique<Testing::NotificationDaemonMock>(*_bus);
    ASSERT_TRUE(_daemon->IsRunning()) << "the mock notification daemon did not start";
  }

  // Waits until the daemon was asked to show `count` notifications, and returns them.
  std::vector<ShownNotification> WaitForNotifications(std::size_t count) {
    std::vector<ShownNotification> shown;
    Testing::WaitUntil([&] {
      std::vector<GVariant*> calls = _daemon->NotifyCalls();
      // Each poll fetches the calls again from the start, so entries of the previous poll must go
      // or they would count twice.
      shown.clear();
      for (GVariant* call : calls) {
        shown.push_back(Decode(call));
        // Each call comes with a reference to give back; Decode has already copied what the test
        // needs.
        g_variant_unref(call);
      }
      // With a count of 0 this holds on the first evaluation, which turns the call into a snapshot
      // of what has been shown so far.
      return shown.size() >= count;
    });
    // Also reached when the wait gives up, then with fewer than `count` entries, so callers assert
    // the size before they index.
    return shown;
  }

  std::unique_ptr<Testing::PrivateSessionBus> _bus;
  std::unique_ptr<Testing::NotificationDaemonMock> _daemon;
  std::unique_ptr<MainQueue> _queue;
};

// Collects the answers of checkbox alerts.
struct CheckboxAnswers {
  // Guards both vectors, which the callback fills on the answering thread while the test polls
  // from its own.
  std::mutex mutex;
  std::vector<bool> answers;
  std::vector<bool> onMainQueue;

  // The callback keeps a bare pointer to this object, which must therefore outlive the alert. Each
  // call appends one entry to both vectors, so a second answer shows up as a second element.
  std::function<void(bool)> Callback() {
    return [this](bool isChecked) {
      std::lock_guard lock(mutex);
      answers.push_back(isChecked);
      onMainQueue.push_back(IsOnMainQueue());
    };
  }
  std::vector<bool> Answers() {
    std::lock_guard lock(mutex);
    return answers;
  }
};

// An empty title leaves the product name alone as the summary; any other follows it after a colon,
// as in "Tamsel Sendro: Odd Style".
TEST_F(AlertTest, AlertsAreShownWithTheProductTitleStyleAndMessage) {
  StartDaemon();
  Testing::LogCapture log;
  AsyncShowAlert(AlertStyle::Error, "", "The stream could not start.");
  AsyncShowAlert(AlertStyle::Information, "Streaming Stopped", "The panel was closed.");
  // Any style other than Error counts as Information.
  AsyncShowAlert(static_cast<AlertStyle>(7), "Odd Style", "<b>not markup</b> & more");
  // The indexes below rely on the alerts reaching the daemon in the order they were posted.
  auto shown = WaitForNotifications(3);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].appName, "Tamsel Sendro");
  EXPECT_EQ(shown[0].summary, "Tamsel Sendro");
  EXPECT_EQ(shown[0].body, "The stream could not start.");
  // In the desktop notification specification urgency 2 is critical and 1 is normal.
  EXPECT_EQ(shown[0].urgency, 2);
  EXPECT_THAT(shown[0].actions, IsEmpty());
  EXPECT_EQ(shown[1].summary, "Tamsel Sendro: Streaming Stopped");
  EXPECT_EQ(shown[1].body, "The panel was closed.");
  EXPECT_EQ(shown[1].urgency, 1);
  EXPECT_EQ(shown[2].summary, "Tamsel Sendro: Odd Style");
  EXPECT_EQ(shown[2].urgency, 1);
  // The daemon reads bodies as markup: our text must be shown as written.
  EXPECT_EQ(shown[2].body, "&lt;b&gt;not markup&lt;/b&gt; &amp; more");
  EXPECT_TRUE(log.Contains("Tamsel::AsyncShowAlert: \"Tamsel Sendro: Streaming Stopped\": "
                           "The panel was closed."));
}

TEST_F(AlertTest, DelayedAlertIsNotShownBeforeItsTime) {
  StartDaemon();
  auto postedAt = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::duration> answered;
  AsyncShowAlertWithCheckbox(AlertStyle::Information, "Later", "After a delay.", "Do not show again",
                             0.1, [&](bool) {
                               answered.set_value(std::chrono::steady_clock::now() - postedAt);
                             });
  // Half of the 0.1 s delay, so that the sample below normally falls well before the alert is due.
  std::this_thread::sleep_for(50ms);
  bool isShownYet = !WaitForNotifications(0).empty();
  // Only an answer sampled before the delay has passed says anything.
  if (std::chrono::steady_clock::now() - postedAt < 100ms) {
    EXPECT_FALSE(isShownYet);
  }
  ASSERT_EQ(WaitForNotifications(1).size(), 1u);
  // The id 1 is the first notification and the reason 2 means dismissed by the user. This close
  // produces the answer that fulfils the promise.
  _daemon->EmitNotificationClosed(1, 2);
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  // Counted from before the alert was posted. Unlike the sample above, this lower bound holds
  // however slowly the machine runs.
  EXPECT_GE(future.get(), 100ms);
}

TEST_F(AlertTest, CheckboxAnswerIsDeliveredOnceOnTheMainQueue) {
  StartDaemon();
  CheckboxAnswers ticked;
  CheckboxAnswers unticked;
  AsyncShowAlertWithCheckbox(AlertStyle::Information, "Streaming with Video Disabled", "Enable it.",
                             "Don't show again", std::nullopt, ticked.Callback());
  AsyncShowAlertWithCheckbox(AlertStyle::Error, "Second", "Closed without the box.",
                             "Don't show again", std::nullopt, unticked.Callback());
  // Both must have arrived before a signal is emitted, because the ids 1 and 2 used below follow
  // the order of arrival.
  auto shown = WaitForNotifications(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Tamsel Sendro: Streaming with Video Disabled");
  EXPECT_THAT(shown[0].actions, ElementsAre("checkbox", "Don't show again"));

  // The mock numbers its notifications from 1. A click on the notification itself is no answer.
  _daemon->EmitActionInvoked(1, "default");
  // The key from the action list, not the label, is what counts as ticking the box and gives true.
  _daemon->EmitActionInvoked(1, "checkbox");
  // Services report the close that follows a choice; it must not answer a second time.
  _daemon->EmitNotificationClosed(1, 2);
  _daemon->EmitNotificationClosed(2, 2);
  // A repeated close; if it answered again, `unticked` would hold two entries.
  _daemon->EmitNotificationClosed(2, 2);
  // The signals for the second alert were emitted last, and signals of one sender arrive in order,
  // so its answer means that those for the first have arrived too.
  ASSERT_TRUE(Testing::WaitUntil([&] { return !unticked.Answers().empty(); }));
  // Lets callbacks already waiting on the main queue run first, so that a duplicate among them is
  // recorded before the comparison.
  ASSERT_TRUE(RunOnMainQueueAndWait([] {}));
  EXPECT_THAT(ticked.Answers(), ElementsAre(true));
  EXPECT_THAT(ticked.onMainQueue, ElementsAre(true));
  EXPECT_THAT(unticked.Answers(), ElementsAre(false));
  // Choosing the checkbox closes the notification.
  EXPECT_TRUE(Testing::WaitUntil([&] {
    auto methods = _daemon->MethodNames();
    return std::find(methods.begin(), methods.end(), "CloseNotification") != methods.end();
  }));
}

TEST_F(AlertTest, OnlyTheNotificationServiceCanAnswer) {
  StartDaemon();
  CheckboxAnswers answers;
  AsyncShowAlertWithCheckbox(AlertStyle::Information, "Title", "Message", "Don't show again",
                             std::nullopt, answers.Callback());
  ASSERT_EQ(WaitForNotifications(1).size(), 1u);
  // Another client of the bus broadcasts the same signal as if it were the service.
  g_dbus_connection_emit_signal(_bus->Connection(), nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", 1u, "checkbox"), nullptr);
  // Sends the foreign signal off before the service emits its close. Were it accepted, it would be
  // the first answer and give true.
  g_dbus_connection_flush_sync(_bus->Connection(), nullptr, nullptr);
  // Then the service itself reports the close.
  _daemon->EmitNotificationClosed(1, 2);
  ASSERT_TRUE(Testing::WaitUntil([&] { return !answers.Answers().empty(); }));
  ASSERT_TRUE(RunOnMainQueueAndWait([] {}));
  EXPECT_THAT(answers.Answers(), ElementsAre(false));
}

// The two alerts differ only in their address, so the address that the browser records tells which
// notification opened it.
TEST_F(AlertTest, SystemSettingsAlertOpensTheAddressOnlyWithTheFirstButton) {
  Testing::FakeBrowser browser;
  ASSERT_TRUE(browser.IsInstalled());
  StartDaemon();
  AsyncShowErrorAlert_With_SystemPreferencesButton("Could not stream GUI", "Allow recording.",
                                                   "Open Settings", "https://localhost/later");
  AsyncShowErrorAlert_With_SystemPreferencesButton("Could not stream GUI", "Allow recording.",
                                                   "Open Settings", "https://localhost/settings");
  auto shown = WaitForNotifications(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Tamsel Sendro: Could not stream GUI");
  EXPECT_EQ(shown[0].urgency, 2);
  // Two buttons as key and label pairs: "open-url" opens the address, "later" only dismisses.
  EXPECT_THAT(shown[0].actions, ElementsAre("open-url", "Open Settings", "later", "Later"));
  // Sent before the other choice, so that a wrongly opened first address would have a head start.
  _daemon->EmitActionInvoked(1, "later");
  _daemon->EmitActionInvoked(2, "open-url");
  ASSERT_TRUE(Testing::WaitUntil([&] { return !browser.OpenedAddresses().empty(); }));
  // Give a wrongly opened first address every chance to show up as well.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(browser.OpenedAddresses(), ElementsAre("https://localhost/settings"));
}

// StartDaemon is not called, so _daemon stays null and the test must not wait for notifications.
TEST_F(AlertTest, WithoutANotificationServiceAlertsAreOnlyLogged) {
  // The bus runs, but nobody offers notifications.
  Testing::LogCapture log;
  CheckboxAnswers answers;
  AsyncShowAlert(AlertStyle::Error, "Streaming Error", "Connection refused.");
  AsyncShowAlertWithCheckbox(AlertStyle::Information, "Title", "Message", "Don't show again",
                             std::nullopt, answers.Callback());
  ASSERT_TRUE(Testing::WaitUntil([&] { return !answers.Answers().empty(); }));
  // Nobody can tick a box that was not shown, yet the callback still runs, with false, so its
  // caller is not left waiting.
  EXPECT_THAT(answers.Answers(), ElementsAre(false));
  EXPECT_TRUE(log.Contains("Tamsel::AsyncShowAlert: \"Tamsel Sendro: Streaming Error\": "
                           "Connection refused."));
  EXPECT_TRUE(log.Contains("no notification service"));
}

// Needs no fixture: the address names a socket that does not exist, so connecting fails without
// dbus-daemon or the mock being installed.
TEST(AlertWithoutBusTest, AlertsAreOnlyLoggedAndNeverBlock) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tamsel-no-bus", 1);
  Testing::LogCapture log;
  auto queue = CreateMainQueueUp();
  std::promise<bool> answer;
  AsyncShowAlertWithCheckbox(AlertStyle::Information, "Title", "Message", "Don't show again",
                             std::nullopt, [&](bool isChecked) { answer.set_value(isChecked); });
  AsyncShowAlert(AlertStyle::Error, "", "No bus.");
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(future.get());
  // The future reports only the checkbox alert. An empty task gives work queued earlier for the
  // plain alert its turn before the log is read.
  ASSERT_TRUE(RunOnMainQueueAndWait([] {}));
  EXPECT_TRUE(log.Contains("Tamsel::AsyncShowAlert: \"Tamsel Sendro\": No bus."));
}

}  // namespace
}  // namespace Tamsel
