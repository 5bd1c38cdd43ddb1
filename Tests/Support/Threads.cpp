#include "Support/Threads.h"

#include <pthread.h>

#include <filesystem>
#include <fstream>

namespace Tamsel::Testing {

std::vector<std::string> ListThreadNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A thread that ended while we list leaves no file behind; it is not counted.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

std::string CurrentThreadName() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

}  // namespace Tamsel::Testing
