/*
 * Samples /proc/stat on its own thread and finds how busy the allowed cores were at the worst
 * moment. The constructor takes the baseline before the thread starts; Run then stores the
 * difference between successive readings. KeptUp and Describe slide a window over these
 * differences, under the mutex that Run takes to add one, so both can be called during the measure
 * or after Stop.
 */
#include "Support/CoreLoad.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Tamsel::Testing {

namespace {

// Returns an empty list on failure; no line of /proc/stat matches then, the samples stay zero and
// KeptUp is true.
std::vector<int> CoresOfThisProcess() {
  std::vector<int> cores;
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cores.push_back(cpu);
  }
  return cores;
}

}  // namespace

CoreLoad::CoreLoad() : _cores(CoresOfThisProcess()) {
  _last = ReadCores();
  _sampler = std::thread([this] { Run(); });
}

CoreLoad::~CoreLoad() { Stop(); }

void CoreLoad::Stop() {
  // The exchange lets only the first call join; joining the thread twice would throw.
  if (_stop.exchange(true)) return;
  _sampler.join();
}

void CoreLoad::Run() {
  auto next = std::chrono::steady_clock::now();
  while (!_stop) {
    // Counting from the previous target, not from the wake-up, keeps late wake-ups from adding up.
    next += kSampleInterval;
    std::this_thread::sleep_until(next);
    Sample now = ReadCores();
    std::lock_guard lock(_mutex);
    _samples.push_back({now.busy - _last.busy, now.total - _last.total});
    _last = now;
  }
}

CoreLoad::Sample CoreLoad::ReadCores() const {
  // "cpuN user nice system idle iowait irq softirq steal guest guest_nice", in ticks; the guest
  // times are within user and nice already.
  Sample sample;
  std::ifstream file("/proc/stat");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name;
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    // The length check drops the summary line "cpu", which would count each core a second time;
    // "cpu12" is looked up as 12.
    if (!(fields >> name >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) ||
        name.size() <= 3 || name.compare(0, 3, "cpu") != 0 ||
        std::find(_cores.begin(), _cores.end(), std::atoi(name.c_str() + 3)) == _cores.end())
      continue;
    const uint64_t busy = user + nice + system + irq + softirq + steal;
    sample.busy += busy;
    sample.total += busy + idle + iowait;
  }
  return sample;
}

// Keeps a running sum over the last `window` samples. With a window of 2, busy times of 0, 10, 9
// and 0 out of 10 each give 10/20, 19/20 and 9/20, so the result is 0.95.
double CoreLoad::BusiestShare(const std::vector<Sample>& samples, size_t window) {
  double busiest = 0;
  Sample sum;
  for (size_t i = 0; i < samples.size(); ++i) {
    sum.busy += samples[i].busy;
    sum.total += samples[i].total;
    if (i >= window) {
      sum.busy -= samples[i - window].busy;
      sum.total -= samples[i - window].total;
    }
    // Only whole windows count, unless the measure was shorter than one.
    if ((i + 1 >= window || i + 1 == samples.size()) && sum.total > 0)
      busiest = std::max(busiest, double(sum.busy) / double(sum.total));
  }
  return busiest;
}

bool CoreLoad::KeptUp() const {
  std::lock_guard lock(_mutex);
  // 250 ms over 50 ms makes a window of 5 samples.
  return BusiestShare(_samples, kWindow / kSampleInterval) <= kMostBusyShare;
}

std::string CoreLoad::Describe() const {
  std::lock_guard lock(_mutex);
  std::ostringstream text;
  if (_cores.size() == 1) {
    text << "the core was busy ";
  } else {
    text << "the " << _cores.size() << " cores were busy ";
  }
  // The conversion cuts the fraction: a share of 0.976 reads 97%.
  text << int(100 * BusiestShare(_samples, kWindow / kSampleInterval)) << "% of their time over "
       << kWindow.count() << " ms at the busiest";
  return text.str();
}

}  // namespace Tamsel::Testing
