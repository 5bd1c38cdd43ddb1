// A server or tool that a test starts as a child process and stops by its process id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace Tamsel::Testing {

// Whether `program` can be found on PATH (or is an executable path).
bool IsProgramAvailable(const std::string& program);

class ChildProcess {
 public:
  // Starts `argv` (argv[0] is looked up on PATH). Standard output and error go to `logPath`
  // (appended), or nowhere when it is empty. Throws std::runtime_error when it cannot start.
  ChildProcess(const std::vector<std::string>& argv, const std::string& logPath = "");
  ~ChildProcess();  // Stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return _pid; }
  bool IsRunning();
  // Waits up to `timeoutMs` for the child to end by itself: its exit code, or nullopt when it is
  // still running then or was ended by a signal.
  std::optional<int> WaitForExitCode(int timeoutMs);
  // SIGTERM, up to 5 s for it to end, then SIGKILL; reaps the child. Idempotent.
  void Stop();
  // SIGKILL at once and reap: the peer vanishes without a word.
  void Kill();

 private:
  bool WaitForExit(int timeoutMs);

  pid_t _pid = -1;
  // The status waitpid reported once the child ended.
  std::optional<int> _waitStatusQ;
};

}  // namespace Tamsel::Testing
