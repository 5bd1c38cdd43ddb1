// Whether the machine had cores to spare while a real-time test streamed.
//
// The kernel counts for every core the time it was busy and the time it was idle (/proc/stat). A
// core that idles at some moment has run everything that was ready to run: a stream whose threads
// always found an idle core kept real time as far as the machine goes, whatever the code did with
// it, and is judged. Where the cores of this process were busy for nearly all of a stretch as long
// as a receiver's jitter buffer waits (200 ms at its defaults), the sender or the receiver may have
// waited for a core that long, and a stream kept in real time on its own arrives late enough to be
// re-timed: what arrived in real time is not judged then.
//
// The busy time counts every process and what the hypervisor took (steal): other tests, other
// programs, the test's own peers. Threads that merely wait for each other (a lock, a socket, a timer)
// leave a core idle and do not count, so a stream that the code itself holds up is still judged.
// (The time a thread waits to run, as the scheduler reports it per thread, is no measure of this:
// on a virtual machine each wake-up of a thread onto an idle core waits some 0.1 ms, which a
// pipeline that hands every buffer between threads adds up to a third of the time it runs.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Tamsel::Testing {

class CoreLoad {
 public:
  static constexpr std::chrono::milliseconds kSampleInterval{50};
  static constexpr std::chrono::milliseconds kWindow{250};
  // Busier than this over a whole window counts as a machine without a core to spare.
  static constexpr double kMostBusyShare = 0.9;

  // Starts measuring the cores that the calling thread may run on (those of the process, unless
  // the thread was pinned).
  CoreLoad();
  ~CoreLoad();  // Stop()
  CoreLoad(const CoreLoad&) = delete;
  CoreLoad& operator=(const CoreLoad&) = delete;

  // Ends the measure: what happens later is not counted. Idempotent.
  void Stop();
  // Whether the cores were idle for more than 1 - kMostBusyShare of every window measured.
  bool KeptUp() const;
  // The figures, for a skip message: "the 2 cores were busy 97% of their time over 250 ms at the
  // busiest".
  std::string Describe() const;

  // The busiest share over any window of `samples` (busy and total core time of each sample
  // interval, in the order taken), and the window's length in samples. Public for its test.
  struct Sample {
    uint64_t busy = 0;
    uint64_t total = 0;
  };
  static double BusiestShare(const std::vector<Sample>& samples, size_t window);

 private:
  // Busy and total time of the measured cores so far, in the kernel's ticks.
  Sample ReadCores() const;
  void Run();

  std::vector<int> _cores;  // the numbers of the cores this process may run on
  mutable std::mutex _mutex;
  std::vector<Sample> _samples;  // under _mutex: one per interval
  Sample _last;                  // the sampler's thread only
  std::atomic<bool> _stop{false};
  std::thread _sampler;
};

}  // namespace Tamsel::Testing
