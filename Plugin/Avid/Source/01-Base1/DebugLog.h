// The plug-in's one log: every diagnostic is a single line "[0x<thread id>] <message>" on stderr.
//
//   DebugLog("Tamsel::StreamerImp::LoopThread_HandleError: Error: {}", message);
//
// There are no levels and no switch: every message is written. Formatting uses a fixed buffer on
// the stack; whatever a message would hold beyond kMaxLogMessageLength characters is dropped.
// Each message stays one line, written whole: line breaks in it are escaped, and the line is cut
// (on a character boundary) to what one atomic write to a pipe holds, PIPE_BUF bytes.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace Tamsel {

inline constexpr std::size_t kMaxLogMessageLength = 4096;

// Writes "[0x%llx] %s" with the calling thread's kernel thread id and `message`, as one line of at
// most PIPE_BUF bytes in one write. A "%" in the message is written as it stands; a line feed or
// carriage return as "\n" or "\r". Never fails towards its caller.
void LogCString(const char* message) noexcept;

template <typename... Args>
void DebugLog(fmt::format_string<Args...> format, Args&&... args) noexcept {
  char buffer[kMaxLogMessageLength + 1];
  std::size_t length = 0;
  try {
    auto result = fmt::format_to_n(buffer, kMaxLogMessageLength, format, std::forward<Args>(args)...);
    length = result.size < kMaxLogMessageLength ? result.size : kMaxLogMessageLength;
  } catch (...) {
    // A formatter that throws (a bad argument) still leaves a line in the log.
    static constexpr std::string_view kUnformattable = "Tamsel::DebugLog: unformattable message";
    length = kUnformattable.copy(buffer, kMaxLogMessageLength);
  }
  buffer[length] = '\0';
  LogCString(buffer);
}

// Tests capture log lines through this hook. It is called with every complete line (without the
// trailing newline) before the line goes to stderr, from whichever thread logs. Pass nullptr to
// remove it. Once the call returns, no thread is inside the hook it replaced, whose context may
// then go.
using LogLineHook = void (*)(std::string_view line, void* context);
void SetLogLineHookForTesting(LogLineHook hook, void* context) noexcept;

}  // namespace Tamsel
