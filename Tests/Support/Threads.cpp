/*
 * Reads thread names from /proc and from pthreads, and polls the /proc list until a caller's
 * condition holds or its patience runs out.
 */
#include "Support/Threads.h"

#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace Tamsel::Testing {

std::vector<std::string> ListThreadNames() {
  std::vector<std::string> names;
  std::error_code error;
  // With `error` passed, a directory that cannot be opened gives an empty list rather than an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A thread that ended while we list leaves no file behind; it is not counted.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> ListThreadNamesOnceSettled(
    const std::function<bool(const std::vector<std::string>&)>& isSettled, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  auto names = ListThreadNames();
  // The list is judged before the clock, so even zero patience returns one full reading.
  while (!isSettled(names) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    names = ListThreadNames();
  }
  return names;
}

std::string CurrentThreadName() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

}  // namespace Tamsel::Testing
