#include "01-Base1/DebugLog.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace Tamsel {
namespace {

struct HookSlot {
  LogLineHook hook = nullptr;
  void* context = nullptr;
};

// Set only by tests, read by every logging thread; an atomic pointer to an immutable slot keeps the
// log path free of locks.
std::atomic<const HookSlot*> sHookSlot{nullptr};

void WriteAll(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nothing sensible to do when stderr is gone.
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void LogCString(const char* message) noexcept {
  // The prefix is at most "[0x" + 16 digits + "] ", the message at most kMaxLogMessageLength
  // characters when it comes from DebugLog; longer C strings from elsewhere are cut here too.
  char line[32 + kMaxLogMessageLength + 2];
  auto threadId = static_cast<unsigned long long>(::gettid());
  int prefixLength = std::snprintf(line, 32, "[0x%llx] ", threadId);
  std::size_t messageLength = ::strnlen(message, kMaxLogMessageLength);
  std::memcpy(line + prefixLength, message, messageLength);
  std::size_t lineLength = static_cast<std::size_t>(prefixLength) + messageLength;

  if (const HookSlot* slot = sHookSlot.load(std::memory_order_acquire)) {
    slot->hook(std::string_view(line, lineLength), slot->context);
  }
  // One write per line, so lines of different threads never mix within a line.
  line[lineLength] = '\n';
  WriteAll(STDERR_FILENO, line, lineLength + 1);
}

void SetLogLineHookForTesting(LogLineHook hook, void* context) noexcept {
  // Slots are never freed: tests set a handful of hooks per process, and a thread that is still
  // inside the old hook must not see its slot vanish.
  const HookSlot* slot = hook ? new HookSlot{hook, context} : nullptr;
  sHookSlot.store(slot, std::memory_order_release);
}

}  // namespace Tamsel
