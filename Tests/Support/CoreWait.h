// Whether the machine gave the processes of a real-time test the cores they were ready to run on.
//
// The kernel counts for every thread the time it ran and the time it was ready to run but waited
// for a core (/proc/<pid>/task/<tid>/schedstat). A sender and a receiver whose threads waited for a
// core for more than a tenth of the time they ran were held back by the machine: a stream that
// they keep in real time on their own may then arrive late enough for a receiver at its defaults
// to re-time it. Waits of their own making (a lock, a socket, a timer) leave a thread asleep, not
// waiting for a core, and do not count: a stream that the code itself holds up is still judged.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Tamsel::Testing {

class CoreWait {
 public:
  static constexpr double kMostWaitShare = 0.1;

  // Starts measuring the threads of `pids` (threads that start later count from their start).
  explicit CoreWait(std::vector<pid_t> pids);
  ~CoreWait();  // Stop()
  CoreWait(const CoreWait&) = delete;
  CoreWait& operator=(const CoreWait&) = delete;

  // Ends the measure: what happens later is not counted. Idempotent.
  void Stop();
  // Whether the measured threads waited for a core for at most kMostWaitShare of the time they ran.
  bool KeptUp() const;
  // The figures, for a skip message: "ran … s and waited … s for a core".
  std::string Describe() const;

 private:
  struct Times {
    std::chrono::nanoseconds ran{0};
    std::chrono::nanoseconds waited{0};
  };
  struct Thread {
    Times first;  // at the first sample that saw it; zero for a thread started meanwhile
    Times last;
  };

  // Reads the times of every thread of the processes, every 50 ms, so that a thread that ends
  // meanwhile loses at most its last 50 ms.
  void Sample(bool isFirst);
  void Run();
  Times Total() const;  // under _mutex

  const std::vector<pid_t> _pids;
  mutable std::mutex _mutex;
  std::map<pid_t, Thread> _threads;  // by thread id
  std::atomic<bool> _stop{false};
  std::thread _sampler;
};

}  // namespace Tamsel::Testing
