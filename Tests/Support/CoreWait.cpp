/*
 * Adds up how long the threads of the given processes ran and how long they waited for a core. The
 * constructor takes the first sample, Run repeats it on a thread, and Stop joins that thread
 * before a last sample, so the figures reach up to the call. Each thread keeps its first and
 * latest reading, and Total sums the differences.
 */
#include "Support/CoreWait.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace Tamsel::Testing {

CoreWait::CoreWait(std::vector<pid_t> pids) : _pids(std::move(pids)) {
  // Has to come before the thread starts: only this sample sets a baseline, and threads found
  // later count from zero.
  Sample(/*isFirst=*/true);
  _sampler = std::thread([this] { Run(); });
}

CoreWait::~CoreWait() { Stop(); }

void CoreWait::Stop() {
  if (_stop.exchange(true)) return;
  _sampler.join();
  Sample(/*isFirst=*/false);
}

void CoreWait::Run() {
  while (!_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Sample(/*isFirst=*/false);
  }
}

void CoreWait::Sample(bool isFirst) {
  for (pid_t pid : _pids) {
    std::error_code error;
    // With the error code, a process that has ended gives an empty listing instead of an exception
    // when its folder is opened.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      // "<time on a core> <time waiting for one> <timeslices>", in nanoseconds; a thread that
      // ended while we list leaves no file behind.
      std::ifstream file(entry.path() / "schedstat");
      long long ran = 0;
      long long waited = 0;
      if (!(file >> ran >> waited)) continue;
      Times times{std::chrono::nanoseconds(ran), std::chrono::nanoseconds(waited)};
      pid_t tid = std::stoi(entry.path().filename().string());
      std::lock_guard lock(_mutex);
      // An entry stays after its thread has ended, so the time that thread had still counts.
      auto [found, isNew] = _threads.try_emplace(tid);
      if (isNew && isFirst) found->second.first = times;
      found->second.last = times;
    }
  }
}

CoreWait::Times CoreWait::Total() const {
  Times total;
  for (const auto& [tid, thread] : _threads) {
    total.ran += thread.last.ran - thread.first.ran;
    total.waited += thread.last.waited - thread.first.waited;
  }
  return total;
}

bool CoreWait::KeptUp() const {
  std::lock_guard lock(_mutex);
  Times total = Total();
  // Multiplying avoids a division by zero when nothing ran. After 2 s of running, up to 0.2 s of
  // waiting passes.
  return total.waited.count() <= kMostWaitShare * double(total.ran.count());
}

std::string CoreWait::Describe() const {
  std::lock_guard lock(_mutex);
  Times total = Total();
  std::ostringstream text;
  text.precision(2);
  text << std::fixed << "ran "
       << std::chrono::duration<double>(total.ran).count() << " s and waited "
       << std::chrono::duration<double>(total.waited).count() << " s for a core";
  return text.str();
}

}  // namespace Tamsel::Testing
