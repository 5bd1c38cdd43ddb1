// How far the current stream has come. The hub keeps it; the control page receives it as the number
// "streamingStatusInt", so the values are part of that interface.
#pragma once

namespace Tamsel {

enum class StreamingStatus : int {
  NotStreaming = 0,
  StartingUp = 1,
  Streaming = 2,
};

}  // namespace Tamsel
