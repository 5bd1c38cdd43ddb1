// The streaming-mode switcher: in the "automatic" mode the stream shows the editor's pictures while
// its playback clock runs and the captured project window while it stands. Switching at every
// start and stop would flicker while the user scrubs, so the switcher tells the hub only once the
// clock has stayed in one state for the configured delay (streamingModeSwitchDelayMs, read once
// when the switcher is made).
//
//   HandleClockStarted ──► countdown (polled every 25 ms) ──► BgHandlePotential…Switch(true)
//   HandleClockStopped ──► a change within the delay restarts the countdown; one report, latest state
//
// Lock order: the hub's instance mutex (held by the callers of HandleClockStarted and
// HandleClockStopped), then the switcher's mutex. The switcher's thread calls the hub holding none.
#pragma once

#include <memory>

namespace Tamsel {

struct Config;
class MuxerClock;

class StreamingModeSwitcher {
 public:
  StreamingModeSwitcher() = default;
  virtual ~StreamingModeSwitcher() = default;
  StreamingModeSwitcher(const StreamingModeSwitcher&) = delete;
  StreamingModeSwitcher& operator=(const StreamingModeSwitcher&) = delete;

  // The editor's playback clock started or stopped. Returns at once.
  virtual void HandleClockStarted() = 0;
  virtual void HandleClockStopped() = 0;
};

// Implemented by the module hub.
class StreamingModeSwitcherDelegate {
 public:
  virtual ~StreamingModeSwitcherDelegate() = default;

  // Once, from the switcher's constructor, on the thread that makes it: copy the current settings.
  virtual void StreamingModeSwitcher_FillConfig(Config* config) = 0;
  // The delay has passed since the last clock change; `isClockRunning` is the clock's state after
  // that change. Called on the switcher's thread, "Tamsel:StreamingModeSwitcher".
  virtual void StreamingModeSwitcher_BgHandlePotentialEffectiveStreamingModeSwitch(bool isClockRunning) = 0;
};

// Starts the switcher's thread. `delegate` must outlive the switcher.
std::unique_ptr<StreamingModeSwitcher> CreateStreamingModeSwitcherUp(StreamingModeSwitcherDelegate* delegate);
// The same on another time source (tests); `clock` must outlive the switcher.
std::unique_ptr<StreamingModeSwitcher> CreateStreamingModeSwitcherUp(StreamingModeSwitcherDelegate* delegate,
                                                                     MuxerClock* clock);

}  // namespace Tamsel
