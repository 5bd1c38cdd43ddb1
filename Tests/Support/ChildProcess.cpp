/*
 * Starts a program with posix_spawnp and follows it by polling waitpid. The process id is also the
 * state: positive while a child is still to be reaped, -1 otherwise. Every reap goes through
 * WaitForExit, which clears the id at once, so that Stop and Kill cannot signal an id the system
 * has given to another process.
 */
#include "Support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Tamsel::Testing {

bool IsProgramAvailable(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char* output = logPath.empty() ? "/dev/null" : logPath.c_str();
  // The actions run in the child in the order they are added: descriptor 1 has to be open on the
  // log before 2 is duplicated from it. Sharing one open file keeps both streams in the order they
  // were written.
  posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int result = posix_spawnp(&_pid, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error instead of setting errno, and the id it leaves behind on
  // failure is unspecified, hence the reset.
  if (result != 0) {
    _pid = -1;
    throw std::runtime_error("could not start " + argv.front());
  }
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::IsRunning() {
  if (_pid <= 0) return false;
  return !WaitForExit(0);
}

// The deadline is checked after waitpid, so a timeout of 0 asks exactly once; IsRunning relies on
// that.
bool ChildProcess::WaitForExit(int timeoutMs) {
  if (_pid <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int status = 0;
    pid_t result = waitpid(_pid, &status, WNOHANG);
    // An error from waitpid also ends the wait, but leaves no status, so WaitForExitCode then
    // returns nullopt.
    if (result == _pid || result < 0) {
      if (result == _pid) _waitStatusQ = status;
      _pid = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> ChildProcess::WaitForExitCode(int timeoutMs) {
  if (!WaitForExit(timeoutMs) || !_waitStatusQ || !WIFEXITED(*_waitStatusQ)) return std::nullopt;
  return WEXITSTATUS(*_waitStatusQ);
}

void ChildProcess::Stop() {
  if (_pid <= 0) return;
  kill(_pid, SIGTERM);
  if (WaitForExit(5000)) return;
  Kill();
}

void ChildProcess::Kill() {
  if (_pid <= 0) return;
  kill(_pid, SIGKILL);
  WaitForExit(10000);
}

}  // namespace Tamsel::Testing
