#include "06-Common/PanelWatcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "01-Base1/Check.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "01-Base1/ThreadWork.h"
#include "06-Common/MuxerClock.h"

namespace Tamsel {

namespace {

// How long no panel may watch before streaming stops: long enough for a panel that reloads its page
// or renews its watch request to be back.
constexpr std::chrono::nanoseconds kPanelClosedDelay{1'500'000'000};

}  // namespace

class PanelWatcherImp : public virtual PanelWatcher {
 public:
  // The thread waits on `clock` (the muxer's time source: the steady clock, or a virtual one).
  PanelWatcherImp(PanelWatcherDelegate* delegate, MuxerClock* clock);
  ~PanelWatcherImp() override;

  void HandlePanelStartedWatchingCombined() override;
  void HandlePanelStoppedWatchingCombined() override;

 private:
  void ReportMutexLocked_Report();
  void BgRun();

  PanelWatcherDelegate* const _delegate;
  MuxerClock* const _clock;
  std::thread _thread;

  // Guarded by _reportMutex.
  // Watch requests that started and have not stopped yet.
  int64_t _openWatchCount = 0;
  // One more for every report.
  int64_t _reportCount = 0;
  bool _isQuitRequested = false;
  std::condition_variable _reportCondition;
  std::mutex _reportMutex;
};

PanelWatcherImp::PanelWatcherImp(PanelWatcherDelegate* delegate, MuxerClock* clock)
    : _delegate(delegate), _clock(clock) {
  Check(_delegate != nullptr && _clock != nullptr);
  _thread = std::thread([this] { BgRun(); });
}

PanelWatcherImp::~PanelWatcherImp() {
  {
    std::lock_guard lock(_reportMutex);
    _isQuitRequested = true;
    _clock->NotifyAll(_reportCondition);
  }
  _thread.join();
}

void PanelWatcherImp::HandlePanelStartedWatchingCombined() {
  std::lock_guard lock(_reportMutex);
  ++_openWatchCount;
  ReportMutexLocked_Report();
}

void PanelWatcherImp::HandlePanelStoppedWatchingCombined() {
  std::lock_guard lock(_reportMutex);
  // A stop without a start (a watch that began before this watcher existed) counts as the last one.
  if (_openWatchCount > 0) --_openWatchCount;
  ReportMutexLocked_Report();
}

void PanelWatcherImp::ReportMutexLocked_Report() {
  ++_reportCount;
  _clock->NotifyAll(_reportCondition);
}

void PanelWatcherImp::BgRun() {
  SetThreadName("Tamsel:PanelWatcher");
  // None seen yet: a report made before this thread got to run is still ahead of it.
  int64_t seenReportCount = 0;
  std::unique_lock lock(_reportMutex);
  for (;;) {
    _clock->WaitUntil(lock, _reportCondition, std::nullopt,
                      [&] { return _isQuitRequested || _reportCount > seenReportCount; });
    if (_isQuitRequested) return;
    const int64_t currentReportCount = _reportCount;
    seenReportCount = currentReportCount;
    if (_openWatchCount > 0) continue;
    // Reports do not cut the wait short: a panel that comes back and goes again within it is
    // judged after one more wait. Only destruction ends it.
    _clock->WaitUntil(lock, _reportCondition, _clock->Now() + kPanelClosedDelay,
                      [&] { return _isQuitRequested; });
    if (_isQuitRequested) return;
    if (_openWatchCount == 0 && _reportCount == currentReportCount) {
      lock.unlock();
      RunThreadWork("Tamsel::PanelWatcherImp::BgRun",
                    [this] { _delegate->PanelWatcher_StopStreamingIfNeededDueToPanelClosure(); });
      lock.lock();
    }
  }
}

std::unique_ptr<PanelWatcher> CreatePanelWatcherUp(PanelWatcherDelegate* delegate) {
  return CreatePanelWatcherUp(delegate, &GetSteadyMuxerClock());
}

std::unique_ptr<PanelWatcher> CreatePanelWatcherUp(PanelWatcherDelegate* delegate, MuxerClock* clock) {
  return std::make_unique<PanelWatcherImp>(delegate, clock);
}

}  // namespace Tamsel
