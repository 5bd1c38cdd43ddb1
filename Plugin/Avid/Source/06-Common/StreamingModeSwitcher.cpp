#include "06-Common/StreamingModeSwitcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "01-Base1/Check.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "01-Base1/ThreadWork.h"
#include "06-Common/MuxerClock.h"
#include "Settings/Config.h"

namespace Tamsel {

namespace {

// How often a running countdown looks at its deadline: the hub hears of a change between the delay
// and the delay plus one poll after it.
constexpr std::chrono::milliseconds kPollInterval{25};

}  // namespace

class StreamingModeSwitcherImp : public virtual StreamingModeSwitcher {
 public:
  // The thread waits on `clock` (the muxer's time source: the steady clock, or a virtual one).
  StreamingModeSwitcherImp(StreamingModeSwitcherDelegate* delegate, MuxerClock* clock);
  ~StreamingModeSwitcherImp() override;

  void HandleClockStarted() override { HandleClockChanged(true); }
  void HandleClockStopped() override { HandleClockChanged(false); }

 private:
  void HandleClockChanged(bool isClockRunning);
  void BgRun();
  // Polls until the pending deadline has passed and returns the state to report; nothing when the
  // thread is to end or no deadline is pending.
  std::optional<bool> BgPollUntilDeadline(int64_t* handledChangeCount);

  StreamingModeSwitcherDelegate* const _delegate;
  MuxerClock* const _clock;
  // Empty when the setting is 0: every change is reported at the next poll.
  std::optional<std::chrono::milliseconds> _switchDelayQ;
  std::thread _thread;

  // Guarded by _mutex.
  bool _isClockRunning = false;
  std::optional<MuxerClock::TimePoint> _deadlineQ;
  int64_t _changeCount = 0;
  bool _quitting = false;
  std::condition_variable _condition;
  std::mutex _mutex;
};

StreamingModeSwitcherImp::StreamingModeSwitcherImp(StreamingModeSwitcherDelegate* delegate, MuxerClock* clock)
    : _delegate(delegate), _clock(clock) {
  Check(_delegate != nullptr && _clock != nullptr);
  // Read once: a later change of the setting takes effect when the plug-in is loaded again.
  Config config;
  _delegate->StreamingModeSwitcher_FillConfig(&config);
  if (config.streamingModeSwitchDelayMs != 0) {
    _switchDelayQ = std::chrono::milliseconds(config.streamingModeSwitchDelayMs);
  }
  _thread = std::thread([this] { BgRun(); });
}

StreamingModeSwitcherImp::~StreamingModeSwitcherImp() {
  {
    std::lock_guard lock(_mutex);
    _quitting = true;
    _clock->NotifyAll(_condition);
  }
  _thread.join();
}

void StreamingModeSwitcherImp::HandleClockChanged(bool isClockRunning) {
  std::lock_guard lock(_mutex);
  _isClockRunning = isClockRunning;
  _deadlineQ = _clock->Now() + _switchDelayQ.value_or(std::chrono::milliseconds(0));
  ++_changeCount;
  _clock->NotifyAll(_condition);
}

void StreamingModeSwitcherImp::BgRun() {
  SetThreadName("Tamsel:StreamingModeSwitcher");
  // None handled yet: a change reported before this thread got to run is still ahead of it.
  int64_t handledChangeCount = 0;
  for (;;) {
    {
      std::unique_lock lock(_mutex);
      _clock->WaitUntil(lock, _condition, std::nullopt,
                        [&] { return _quitting || _changeCount > handledChangeCount; });
      if (_quitting) return;
    }
    // Nothing to report: back to waiting, which ends the thread at once when it is quitting.
    if (std::optional<bool> isClockRunningQ = BgPollUntilDeadline(&handledChangeCount)) {
      RunThreadWork("Tamsel::StreamingModeSwitcherImp::BgRun", [&] {
        _delegate->StreamingModeSwitcher_BgHandlePotentialEffectiveStreamingModeSwitch(*isClockRunningQ);
      });
    }
  }
}

std::optional<bool> StreamingModeSwitcherImp::BgPollUntilDeadline(int64_t* handledChangeCount) {
  for (;;) {
    _clock->SleepUntil(_clock->Now() + kPollInterval);
    std::lock_guard lock(_mutex);
    if (_quitting) return std::nullopt;
    if (!_deadlineQ) {
      *handledChangeCount = _changeCount;
      return std::nullopt;
    }
    if (_clock->Now() < *_deadlineQ) continue;
    // A change that arrives while the report is being made starts a new countdown.
    _deadlineQ.reset();
    *handledChangeCount = _changeCount;
    return _isClockRunning;
  }
}

std::unique_ptr<StreamingModeSwitcher> CreateStreamingModeSwitcherUp(StreamingModeSwitcherDelegate* delegate) {
  return CreateStreamingModeSwitcherUp(delegate, &GetSteadyMuxerClock());
}

std::unique_ptr<StreamingModeSwitcher> CreateStreamingModeSwitcherUp(StreamingModeSwitcherDelegate* delegate,
                                                                     MuxerClock* clock) {
  return std::make_unique<StreamingModeSwitcherImp>(delegate, clock);
}

}  // namespace Tamsel
