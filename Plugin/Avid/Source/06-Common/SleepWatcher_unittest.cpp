// The sleep watcher against python3-dbusmock's logind on a private bus that stands in for the system
// bus.
#include "06-Common/SleepWatcher.h"

#include <gio/gio.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "01-Base1/MainQueue.h"
#include "Support/DesktopServices.h"
#include "Support/LogCapture.h"

namespace Tamsel::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Plays the hub: stops "streaming" before sleep, and notes whether logind was still held back by
// the watcher's inhibitor while it did.
class RecordingSleepWatcherDelegate final : public SleepWatcherDelegate {
 public:
  explicit RecordingSleepWatcherDelegate(LogindMock& logind) : _logind(logind) {}

  void SleepWatcher_HandleWillSleep(bool* wasUserStreaming) override {
    EXPECT_TRUE(IsOnMainQueue());
    *wasUserStreaming = isUserStreaming.exchange(false);
    const bool isInhibitorHeld = !_logind.ListInhibitors().empty();
    std::lock_guard lock(_mutex);
    _events.push_back(isInhibitorHeld ? "will-sleep, inhibitor held" : "will-sleep, no inhibitor");
  }
  void SleepWatcher_HandleDidWakeUp(bool wasUserStreaming) override {
    EXPECT_TRUE(IsOnMainQueue());
    std::lock_guard lock(_mutex);
    _events.push_back(wasUserStreaming ? "woke, was streaming" : "woke, was not streaming");
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(_mutex);
    return _events;
  }
  bool WaitForEventCount(size_t count) {
    return WaitUntil([&] { return Events().size() >= count; });
  }

  std::atomic<bool> isUserStreaming{false};

 private:
  LogindMock& _logind;
  std::mutex _mutex;
  std::vector<std::string> _events;
};

class SleepWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsToolAvailable("dbus-daemon") ||
        !g_file_test("/usr/lib/python3/dist-packages/dbusmock", G_FILE_TEST_IS_DIR)) {
      GTEST_SKIP() << "dbus-daemon or python3-dbusmock is not installed";
    }
    bus = std::make_unique<PrivateSessionBus>();
    ASSERT_TRUE(bus->IsRunning()) << "the private bus did not start";
    logind = std::make_unique<LogindMock>(*bus);
    ASSERT_TRUE(logind->IsRunning()) << "the mock logind did not start";
    delegate = std::make_unique<RecordingSleepWatcherDelegate>(*logind);
    mainQueue = CreateMainQueueUp();
  }

  void TearDown() override {
    watcher.reset();
    mainQueue.reset();
    delegate.reset();
    logind.reset();
    bus.reset();
  }

  // Starts the watcher and waits until it holds its inhibitor, which it takes once it listens.
  void StartWatcher() {
    watcher = CreateSleepWatcherUp(delegate.get(), bus->Address());
    ASSERT_TRUE(WaitForInhibitorCount(1)) << "the watcher took no inhibitor";
  }
  bool WaitForInhibitorCount(size_t count) {
    return WaitUntil([&] { return logind->ListInhibitors().size() == count; });
  }

  std::unique_ptr<PrivateSessionBus> bus;
  std::unique_ptr<LogindMock> logind;
  std::unique_ptr<RecordingSleepWatcherDelegate> delegate;
  std::unique_ptr<MainQueue> mainQueue;
  std::unique_ptr<SleepWatcher> watcher;
};

TEST_F(SleepWatcherTest, HoldsADelayInhibitorForSleepWhileAwake) {
  StartWatcher();

  const auto inhibitors = logind->ListInhibitors();
  ASSERT_EQ(inhibitors.size(), 1u);
  EXPECT_EQ(inhibitors[0].what, "sleep");
  EXPECT_EQ(inhibitors[0].mode, "delay");
  EXPECT_EQ(inhibitors[0].who, "Tamsel Sendro");

  watcher.reset();
  EXPECT_TRUE(WaitForInhibitorCount(0)) << "the inhibitor outlived the watcher";
}

TEST_F(SleepWatcherTest, StopsStreamingBeforeSleepAndReportsTheWakeOnce) {
  StartWatcher();

  // A wake without a sleep before it.
  logind->EmitPrepareForSleep(false);
  ASSERT_TRUE(delegate->WaitForEventCount(1));

  delegate->isUserStreaming = true;
  logind->EmitPrepareForSleep(true);
  ASSERT_TRUE(delegate->WaitForEventCount(2));
  // Streaming has stopped: logind may let the computer sleep.
  EXPECT_TRUE(WaitForInhibitorCount(0)) << "the inhibitor was kept through sleep";

  logind->EmitPrepareForSleep(false);
  ASSERT_TRUE(delegate->WaitForEventCount(3));
  EXPECT_TRUE(WaitForInhibitorCount(1)) << "the inhibitor was not taken again after waking";
  // A second wake must not repeat the stop's alert.
  logind->EmitPrepareForSleep(false);
  ASSERT_TRUE(delegate->WaitForEventCount(4));

  EXPECT_THAT(delegate->Events(), ElementsAre("woke, was not streaming", "will-sleep, inhibitor held",
                                              "woke, was streaming", "woke, was not streaming"));
  EXPECT_FALSE(delegate->isUserStreaming);
}

// The unique bus name of this process's connection other than `except`: the watcher's.
std::string FindOtherConnectionOfThisProcess(GDBusConnection* connection, const char* except) {
  GVariant* names = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  std::string found;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_loop(iter, "&s", &name)) {
    if (name[0] != ':' || g_str_equal(name, except)) continue;
    GVariant* pid = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 value = 0;
    if (pid) {
      g_variant_get(pid, "(u)", &value);
      g_variant_unref(pid);
    }
    if (value == static_cast<guint32>(::getpid())) found = name;
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

TEST_F(SleepWatcherTest, IgnoresPrepareForSleepFromAnybodyButLogind) {
  StartWatcher();
  delegate->isUserStreaming = true;
  GDBusConnection* other = bus->Connection();
  const std::string watcherName = FindOtherConnectionOfThisProcess(other, g_dbus_connection_get_unique_name(other));
  ASSERT_FALSE(watcherName.empty());

  // Sent to everybody, and sent to the watcher's connection alone.
  for (const char* destination : {static_cast<const char*>(nullptr), watcherName.c_str()}) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(other, destination, "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                                              g_variant_new("(b)", TRUE), nullptr));
  }
  ASSERT_TRUE(g_dbus_connection_flush_sync(other, nullptr, nullptr));
  // logind's own signal comes after the forged ones, from another connection; only it counts.
  logind->EmitPrepareForSleep(false);
  ASSERT_TRUE(delegate->WaitForEventCount(1));

  EXPECT_THAT(delegate->Events(), ElementsAre("woke, was not streaming"));
  EXPECT_TRUE(delegate->isUserStreaming);
}

// Forges PrepareForSleep(true) from the test's own connection, to everybody.
void EmitForgedPrepareForSleep(PrivateSessionBus& bus) {
  GDBusConnection* other = bus.Connection();
  ASSERT_TRUE(g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                            "PrepareForSleep", g_variant_new("(b)", TRUE), nullptr));
  ASSERT_TRUE(g_dbus_connection_flush_sync(other, nullptr, nullptr));
}

// logind restarts (a new process owns its name, and knows no inhibitors), or the whole system bus
// does: the watcher holds a delay inhibitor of the new logind, so that streaming still stops before
// the next sleep. While logind is away, nobody else can make it stop streaming.
TEST_F(SleepWatcherTest, HoldsTheInhibitorAgainAfterLogindOrTheBusRestarts) {
  const std::vector<std::pair<const char*, std::function<void()>>> restarts = {
      {"logind restarts",
       [&] {
         logind->Stop();
         EmitForgedPrepareForSleep(*bus);
         logind->Start();
       }},
      {"the system bus restarts",
       [&] {
         logind->Stop();
         bus->Restart();
         ASSERT_TRUE(bus->IsRunning());
         EmitForgedPrepareForSleep(*bus);
         logind->Start();
       }},
  };
  StartWatcher();
  size_t eventCount = 0;
  for (const auto& [name, restart] : restarts) {
    SCOPED_TRACE(name);
    restart();
    ASSERT_TRUE(logind->IsRunning());
    EXPECT_TRUE(WaitForInhibitorCount(1)) << "no inhibitor of the new logind";

    delegate->isUserStreaming = true;
    logind->EmitPrepareForSleep(true);
    ASSERT_TRUE(delegate->WaitForEventCount(eventCount + 1));
    EXPECT_TRUE(WaitForInhibitorCount(0)) << "the inhibitor was kept through sleep";
    logind->EmitPrepareForSleep(false);
    ASSERT_TRUE(delegate->WaitForEventCount(eventCount + 2));
    EXPECT_TRUE(WaitForInhibitorCount(1)) << "the inhibitor was not taken again after waking";
    eventCount += 2;
  }
  EXPECT_THAT(delegate->Events(), ElementsAre("will-sleep, inhibitor held", "woke, was streaming",
                                              "will-sleep, inhibitor held", "woke, was streaming"));
}

TEST_F(SleepWatcherTest, StartsWithoutASystemBusAndReportsNothing) {
  LogCapture log;
  watcher = CreateSleepWatcherUp(delegate.get(), "unix:path=/nonexistent/tamsel-no-system-bus");
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("no system bus, sleep is not watched"); }));
  watcher.reset();

  EXPECT_THAT(delegate->Events(), IsEmpty());
}

}  // namespace
}  // namespace Tamsel::Testing
