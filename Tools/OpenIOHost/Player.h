// The editor's playback: one picture per frame on the editor's own clock, at the output format's
// rate, with pauses of the playback clock when asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "EditorSession.h"

namespace Tamsel::OpenIOHost {

struct PlayerOptions {
  double seconds = 0;            // 0: until stopped
  double pauseEverySeconds = 0;  // 0: never
};

class Player {
 public:
  virtual ~Player() = default;
  // Plays until the time is up or `stopRequested` is set, calling `progress` about once a second;
  // ends with the playback stopped. Throws DeviceError.
  virtual void Run(const std::atomic<bool>& stopRequested, const std::function<void()>& progress) = 0;
  // Pictures handed to the device so far.
  virtual int64_t FramesSent() const = 0;
};

std::unique_ptr<Player> CreatePlayerUp(EditorSession* session, const PlayerOptions& options);

}  // namespace Tamsel::OpenIOHost
