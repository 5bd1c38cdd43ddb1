/*
 * Builds a private desktop for tests: an Xvfb display, a D-Bus daemon in a temporary folder, and
 * dbusmock services for notifications and logind on that bus. SpawnedProcess runs each program;
 * Xvfb and the daemon report readiness with a line on standard output, the mocks by owning their
 * bus name. Tests then query the mocks and make them emit signals over the one connection that
 * PrivateSessionBus opens on demand. The mocks use that bus for as long as they live, so it has to
 * outlive them.
 */
#include "Support/DesktopServices.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace Tamsel::Testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
// The interface dbusmock adds to its objects for the test's side: GetCalls reads the recorded
// calls, EmitSignal sends a signal.
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManagerInterface = "org.freedesktop.login1.Manager";
// Debian's interpreter, which has python3-dbusmock (another python3 on PATH may not).
constexpr const char* kPython = "/usr/bin/python3";

// Waits until `name` has an owner on the bus of `connection`, or none.
bool WaitForBusName(GDBusConnection* connection, const char* name, bool hasOwner = true) {
  // A failed call counts as no owner, so waiting for a name to vanish also succeeds when the bus
  // itself is gone.
  return WaitUntil([&] {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean isOwned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &isOwned);
      g_variant_unref(reply);
    }
    return (isOwned == TRUE) == hasOwner;
  });
}

// Makes a dbusmock service emit a signal from its own connection; `arguments` is an "av".
void EmitMockSignal(GDBusConnection* connection, const char* busName, const char* path, const char* interface,
                    const char* name, const char* signature, GVariant* arguments) {
  // "@av" takes over the floating `arguments`, so callers must not release them. A failed call is
  // ignored.
  GVariant* reply = g_dbus_connection_call_sync(connection, busName, path, kMockInterface, "EmitSignal",
                                                g_variant_new("(sss@av)", interface, name, signature, arguments),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

}  // namespace

bool IsToolAvailable(const std::string& program) {
  gchar* path = g_find_program_in_path(program.c_str());
  bool found = path != nullptr;
  g_free(path);
  return found;
}

// A program that cannot be started does not throw; callers ask IsStarted.
SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extraEnvironment) {
  std::vector<gchar*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  // This is a copy, so the test's own environment stays as it is. Setting an entry may move the
  // array, which is why the result is assigned back.
  gchar** environment = g_get_environ();
  for (const std::string& entry : extraEnvironment) {
    // Splits at the first '=', since values may hold more:
    // "DBUS_SESSION_BUS_ADDRESS=unix:path=/x/socket" gives the value "unix:path=/x/socket". Each
    // entry needs at least one.
    auto equals = entry.find('=');
    environment = g_environ_setenv(environment, entry.substr(0, equals).c_str(),
                                   entry.substr(equals + 1).c_str(), TRUE);
  }
  GPid pid = 0;
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib would start the program through an intermediate
  // process, and waitpid in Stop could not collect it.
  if (g_spawn_async_with_pipes(nullptr, args.data(), environment,
                               static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                        G_SPAWN_STDERR_TO_DEV_NULL),
                               nullptr, nullptr, &pid, nullptr, &_outputFd, nullptr, &error)) {
    _pid = pid;
  } else {
    g_error_free(error);
  }
  g_strfreev(environment);
}

SpawnedProcess::~SpawnedProcess() { Stop(); }

// Reads byte by byte, so that whatever follows the newline stays in the pipe for the next call. A
// timeout, the end of the output and a read error all return an empty string and drop a partial
// line, so an empty line cannot be told from them.
std::string SpawnedProcess::ReadLine(int timeoutMs) {
  std::string line;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (_outputFd >= 0) {
    // Computed afresh in each round, so the timeout covers the whole line and not each byte; an
    // interrupted poll also comes back here.
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return {};
    pollfd descriptor{_outputFd, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(remaining)) <= 0) continue;
    char byte = 0;
    if (::read(_outputFd, &byte, 1) != 1) return {};
    if (byte == '\n') return line;
    line += byte;
  }
  return {};
}

void SpawnedProcess::Stop() {
  if (_pid > 0) {
    ::kill(_pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means the child still runs. Its id or an error ends the loop; a child that outlasts the
    // 5 s is killed and then reaped by a blocking wait.
    while (::waitpid(_pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Makes a second Stop harmless, as the id may belong to another process once the child is
    // reaped.
    _pid = -1;
  }
  // The pipe is closed only after the child has ended: without a reader, a last write during its
  // shutdown would raise SIGPIPE.
  if (_outputFd >= 0) {
    ::close(_outputFd);
    _outputFd = -1;
  }
}

// With -displayfd the server picks a free display number itself and writes it to descriptor 1 when
// it is ready for clients. The line is thus both the signal to go on and the name: "99" becomes
// ":99". If no line comes within 20 s, no display is set.
XvfbServer::XvfbServer(const std::string& screenGeometry)
    // -noreset: otherwise the server starts afresh whenever its last client leaves, refusing
    // connections for a moment and forgetting every selection.
    : _process({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                screenGeometry}) {
  if (!_process.IsStarted()) return;
  std::string number = _process.ReadLine(20000);
  if (!number.empty()) _display = ":" + number;
}

PrivateSessionBus::PrivateSessionBus() {
  // GLib replaces the X's with characters that make the name unique, so buses of tests running
  // side by side do not collide.
  gchar* folder = g_dir_make_tmp("tamsel-bus-XXXXXX", nullptr);
  if (!folder) return;
  _folder = folder;
  g_free(folder);
  // A socket at a path of its own, so that a restarted bus is found at the same address.
  std::ofstream(_folder + "/bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << _folder << R"(/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // The stream above is a temporary, closed at the end of its statement, so the configuration is
  // completely on disk before the daemon reads it.
  Start();
}

// The order matters: the connection goes before its daemon, the daemon before its files, and the
// files before the folder, because rmdir removes only an empty one.
PrivateSessionBus::~PrivateSessionBus() {
  CloseConnection();
  _process = nullptr;
  if (_folder.empty()) return;
  ::unlink((_folder + "/socket").c_str());
  ::unlink((_folder + "/bus.conf").c_str());
  ::rmdir(_folder.c_str());
}

void PrivateSessionBus::Start() {
  // A socket left by the bus before is in the way.
  ::unlink((_folder + "/socket").c_str());
  // --nofork keeps the daemon itself as the child; if it went into the background, Stop would have
  // no hold on it.
  _process = std::make_unique<SpawnedProcess>(std::vector<std::string>{
      "dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + _folder + "/bus.conf"});
  // The bus prints its address once it listens. Clients are given it without the bus's id, as the
  // system bus's address is: a restarted bus has a new id at the same address.
  bool isListening = _process->IsStarted() && !_process->ReadLine(20000).empty();
  // A failed start clears the address, even if an earlier start had set one.
  _address = isListening ? "unix:path=" + _folder + "/socket" : std::string();
}

// The old connection cannot carry over to the new daemon, so it is closed here and Connection
// opens another at the next use. Pointers obtained from Connection before are no longer valid.
void PrivateSessionBus::Restart() {
  CloseConnection();
  // Start launches the new daemon before the assignment destroys the old object, so without this
  // stop both would run for a while.
  _process->Stop();
  Start();
}

void PrivateSessionBus::CloseConnection() {
  if (!_connection) return;
  g_dbus_connection_close_sync(_connection, nullptr, nullptr);
  g_object_unref(_connection);
  _connection = nullptr;
}

// Opens the connection at first use and shares it afterwards. The bus keeps ownership, so callers
// do not release it; they get null when the bus is not running or cannot be reached.
GDBusConnection* PrivateSessionBus::Connection() {
  if (!_connection && IsRunning()) {
    // The message bus flag makes GLib send the Hello call, which a bus requires before it accepts
    // anything else from a client.
    _connection = g_dbus_connection_new_for_address_sync(
        _address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Makes sure GLib does not end the test process when the daemon closes the connection.
    if (_connection) g_dbus_connection_set_exit_on_close(_connection, FALSE);
  }
  return _connection;
}

NotificationDaemonMock::NotificationDaemonMock(PrivateSessionBus& bus)
    : _bus(bus),
      _process({kPython, "-m", "dbusmock", "--template", "notification_daemon"},
               {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()}) {
  GDBusConnection* connection = bus.Connection();
  if (!_process.IsStarted() || !connection) return;
  // Calls made before the service owns its name would not reach it, so the constructor waits for
  // that.
  _isRunning = WaitForBusName(connection, kNotificationsName);
}

// Returns the arguments of each recorded Notify call as one tuple, in the order of the reply. The
// caller owns a reference to each and has to release it. An empty list means no such call or a
// failed query.
std::vector<GVariant*> NotificationDaemonMock::NotifyCalls() {
  std::vector<GVariant*> calls;
  GVariant* reply = g_dbus_connection_call_sync(
      _bus.Connection(), kNotificationsName, kNotificationsPath, kMockInterface, "GetCalls",
      nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return calls;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(tsav))", &iter);
  guint64 timestamp = 0;
  const gchar* method = nullptr;
  GVariantIter* arguments = nullptr;
  // The loop form frees `arguments` at each step, so `continue` is fine, but leaving early would
  // leak it. `method` points into `reply` and is valid only until that is released.
  while (g_variant_iter_loop(iter, "(t&sav)", &timestamp, &method, &arguments)) {
    if (!g_str_equal(method, "Notify")) continue;
    GVariantBuilder tuple;
    g_variant_builder_init(&tuple, G_VARIANT_TYPE_TUPLE);
    GVariant* argument = nullptr;
    while (g_variant_iter_loop(arguments, "v", &argument)) g_variant_builder_add_value(&tuple, argument);
    // A built variant is floating; sinking it gives the list a reference of its own, independent
    // of `reply`.
    calls.push_back(g_variant_ref_sink(g_variant_builder_end(&tuple)));
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return calls;
}

// Gives one name per recorded call, so a method called twice appears twice. The names are copied
// into strings before the reply they point into is released.
std::vector<std::string> NotificationDaemonMock::MethodNames() {
  std::vector<std::string> names;
  GVariant* reply = g_dbus_connection_call_sync(
      _bus.Connection(), kNotificationsName, kNotificationsPath, kMockInterface, "GetCalls",
      nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return names;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(tsav))", &iter);
  guint64 timestamp = 0;
  const gchar* method = nullptr;
  GVariantIter* arguments = nullptr;
  while (g_variant_iter_loop(iter, "(t&sav)", &timestamp, &method, &arguments)) names.push_back(method);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return names;
}

void NotificationDaemonMock::EmitSignal(const char* name, const char* signature, GVariant* arguments) {
  EmitMockSignal(_bus.Connection(), kNotificationsName, kNotificationsPath, kNotificationsInterface, name,
                 signature, arguments);
}

void NotificationDaemonMock::EmitActionInvoked(guint32 id, const char* actionKey) {
  // The argument list is an array of variants, so each value is boxed; the signature "us" names
  // the types inside, in the same order.
  GVariant* values[] = {g_variant_new_variant(g_variant_new_uint32(id)),
                        g_variant_new_variant(g_variant_new_string(actionKey))};
  EmitSignal("ActionInvoked", "us", g_variant_new_array(G_VARIANT_TYPE_VARIANT, values, 2));
}

void NotificationDaemonMock::EmitNotificationClosed(guint32 id, guint32 reason) {
  GVariant* values[] = {g_variant_new_variant(g_variant_new_uint32(id)),
                        g_variant_new_variant(g_variant_new_uint32(reason))};
  EmitSignal("NotificationClosed", "uu", g_variant_new_array(G_VARIANT_TYPE_VARIANT, values, 2));
}

LogindMock::LogindMock(PrivateSessionBus& bus) : _bus(bus) { Start(); }

// Stops a previous mock first and waits until its name is free. Otherwise the wait below could see
// the old owner and report the new mock as running too early.
void LogindMock::Start() {
  Stop();
  // Handing the private bus over as the system bus puts the logind mock beside the other services,
  // away from the machine's real logind.
  _process = std::make_unique<SpawnedProcess>(
      std::vector<std::string>{kPython, "-m", "dbusmock", "--template", "logind"},
      std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + _bus.Address()});
  GDBusConnection* connection = _bus.Connection();
  if (!_process->IsStarted() || !connection) return;
  _isRunning = WaitForBusName(connection, kLogindName);
}

void LogindMock::Stop() {
  if (!_process) return;
  _process = nullptr;
  _isRunning = false;
  // The bus may notice the lost connection slightly after the process has ended, so this waits
  // until the name is really released.
  if (GDBusConnection* connection = _bus.Connection()) WaitForBusName(connection, kLogindName, false);
}

std::vector<LogindMock::Inhibitor> LogindMock::ListInhibitors() {
  std::vector<Inhibitor> inhibitors;
  GVariant* reply = g_dbus_connection_call_sync(_bus.Connection(), kLogindName, kLogindPath,
                                                kLogindManagerInterface, "ListInhibitors", nullptr,
                                                G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                nullptr, nullptr);
  if (!reply) return inhibitors;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(ssssuu))", &iter);
  const gchar* fields[4] = {};
  guint32 uid = 0;
  guint32 pid = 0;
  // The user and process ids are read because the format demands a place for every field, then
  // dropped. The strings are borrowed from `reply` and have to be stored before it is released.
  while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &fields[0], &fields[1], &fields[2], &fields[3], &uid, &pid)) {
    inhibitors.push_back({fields[0], fields[1], fields[2], fields[3]});
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return inhibitors;
}

// logind sends this signal with true before the machine sleeps and with false after it wakes, so a
// full cycle takes two calls.
void LogindMock::EmitPrepareForSleep(bool isGoingToSleep) {
  GVariant* value = g_variant_new_variant(g_variant_new_boolean(isGoingToSleep));
  EmitMockSignal(_bus.Connection(), kLogindName, kLogindPath, kLogindManagerInterface, "PrepareForSleep", "b",
                 g_variant_new_array(G_VARIANT_TYPE_VARIANT, &value, 1));
}

// The condition is tested before the clock, so it runs at least once, even with a timeout of 0.
// The deadline does not interrupt it: a slow condition can make the wait longer than `timeoutMs`.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace Tamsel::Testing
