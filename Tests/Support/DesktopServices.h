// Desktop services that tests start for themselves and stop by process id: an X server (Xvfb), a
// private D-Bus bus, and python3-dbusmock's notification daemon and logind on such a bus.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tamsel::Testing {

// Whether an executable `program` is on PATH (or is an executable path).
bool IsToolAvailable(const std::string& program);

// A child process started with `argv` and `extraEnvironment` ("NAME=value") added to ours; its
// standard output is read through OutputFd(), its standard error is dropped. Stopped by pid with
// SIGTERM (SIGKILL after 5 s) when destroyed.
class SpawnedProcess {
 public:
  SpawnedProcess(const std::vector<std::string>& argv,
                 const std::vector<std::string>& extraEnvironment = {});
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  bool IsStarted() const { return _pid > 0; }
  pid_t Pid() const { return _pid; }
  // One line of standard output, without its newline; empty after `timeoutMs` or at its end.
  std::string ReadLine(int timeoutMs);
  void Stop();

 private:
  pid_t _pid = -1;
  int _outputFd = -1;
};

// Xvfb on a display number it picks itself (-displayfd), without TCP, never resetting; one screen
// of `screenGeometry` ("WIDTHxHEIGHTxDEPTH").
class XvfbServer {
 public:
  explicit XvfbServer(const std::string& screenGeometry = "640x480x24");
  bool IsRunning() const { return !_display.empty(); }
  // ":N"
  const std::string& Display() const { return _display; }

 private:
  SpawnedProcess _process;
  std::string _display;
};

// A bus of the test's own, with no service activation. Serves as the session bus, or as the system
// bus for services that expect that one (it does not check who owns which name).
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  bool IsRunning() const { return !_address.empty(); }
  const std::string& Address() const { return _address; }
  // A connection of the test's own to the bus (owned by this object).
  GDBusConnection* Connection();
  // Stops the bus by its process id, which closes every connection to it, and starts a new one at
  // the same address, as when the system's bus is restarted.
  void Restart();

 private:
  void Start();
  void CloseConnection();

  // A folder of the bus's own: its configuration and its socket.
  std::string _folder;
  std::unique_ptr<SpawnedProcess> _process;
  std::string _address;
  GDBusConnection* _connection = nullptr;
};

// python3-dbusmock's notification daemon on `bus`, owning org.freedesktop.Notifications.
class NotificationDaemonMock {
 public:
  struct Call {
    std::string method;
    GVariant* arguments;  // "av", owned by the Call
  };

  explicit NotificationDaemonMock(PrivateSessionBus& bus);
  bool IsRunning() const { return _isRunning; }
  // The "Notify" calls so far: their arguments as one tuple "(susssasa{sv}i)" each.
  std::vector<GVariant*> NotifyCalls();  // caller unrefs
  std::vector<std::string> MethodNames();
  // Emits a signal of the notification interface from the daemon's own connection.
  void EmitActionInvoked(guint32 id, const char* actionKey);
  void EmitNotificationClosed(guint32 id, guint32 reason);

 private:
  void EmitSignal(const char* name, const char* signature, GVariant* arguments);

  PrivateSessionBus& _bus;
  SpawnedProcess _process;
  bool _isRunning = false;
};

// python3-dbusmock's logind on `bus` (as if it were the system bus), owning org.freedesktop.login1.
class LogindMock {
 public:
  struct Inhibitor {
    std::string what;
    std::string who;
    std::string why;
    std::string mode;
  };

  // Starts it.
  explicit LogindMock(PrivateSessionBus& bus);
  bool IsRunning() const { return _isRunning; }
  // Stops it by its process id and waits until its name has no owner.
  void Stop();
  // Starts it (again): a new process, with a new unique name and no inhibitors, as when logind
  // restarts.
  void Start();
  // The inhibitors whose descriptors are still open.
  std::vector<Inhibitor> ListInhibitors();
  // Emits PrepareForSleep from logind's own connection: true before sleep, false after waking.
  void EmitPrepareForSleep(bool isGoingToSleep);

 private:
  PrivateSessionBus& _bus;
  std::unique_ptr<SpawnedProcess> _process;
  bool _isRunning = false;
};

// Waits until `condition` holds, iterating nothing; at most `timeoutMs`.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 20000);

}  // namespace Tamsel::Testing
