#include "01-Base1/DebugLog.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace Tamsel {
namespace {

// Set only by tests, read by every logging thread. The log path takes no lock: a thread counts
// itself in as a user of the current slot and reads the slot only if it is still current once
// counted. A hook that is replaced waits until its slot has no users, so two slots in turn suffice
// and nothing is ever allocated for a hook.
struct HookSlot {
  LogLineHook hook = nullptr;
  void* context = nullptr;
  std::atomic<int> users{0};
};

HookSlot sHookSlots[2];
std::atomic<HookSlot*> sCurrentHookSlot{nullptr};
// Setters take turns, so that the slot one fills is never the one another is still draining.
std::mutex sHookSetMutex;

// The current slot, counted as used, or nullptr when no hook is set. A slot that was replaced
// between the load and the count is let go again: its hook and context may be rewritten.
HookSlot* UseCurrentHookSlot() noexcept {
  for (;;) {
    HookSlot* slot = sCurrentHookSlot.load();
    if (slot == nullptr) return nullptr;
    slot->users.fetch_add(1);
    if (sCurrentHookSlot.load() == slot) return slot;
    slot->users.fetch_sub(1);
  }
}

void WaitUntilUnused(const HookSlot& slot) noexcept {
  while (slot.users.load() != 0) std::this_thread::yield();
}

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

bool IsUtf8ContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Appends `message` to `line` from `length` on, without going past `capacity`, and returns the new
// length. Line feeds and carriage returns are written as "\n" and "\r", so that a message from
// outside (a GStreamer error, a peer's reply) stays on its own line and cannot forge a line of its
// own. A message that does not fit is cut before the first character that does not fit whole.
std::size_t AppendEscapedMessage(char* line, std::size_t length, std::size_t capacity,
                                 std::string_view message) {
  std::size_t taken = 0;
  for (; taken < message.size(); ++taken) {
    const char c = message[taken];
    const char escaped = c == '\n' ? 'n' : c == '\r' ? 'r' : '\0';
    if (length + (escaped ? 2 : 1) > capacity) break;
    if (escaped) {
      line[length++] = '\\';
      line[length++] = escaped;
    } else {
      line[length++] = c;
    }
  }
  if (taken < message.size() && IsUtf8ContinuationByte(message[taken])) {
    // Drop the part of the cut character that fitted: its lead byte and up to two continuation
    // bytes, none of which was escaped.
    std::size_t start = taken;
    while (start > 0 && taken - start < 3 && IsUtf8ContinuationByte(message[start])) --start;
    if (static_cast<unsigned char>(message[start]) >= 0xC0) length -= taken - start;
  }
  return length;
}

}  // namespace

void LogCString(const char* message) noexcept {
  // A write of at most PIPE_BUF bytes to a pipe is atomic, so a line of that size (newline
  // included) never mixes with a line of another thread, however the log is collected. The prefix
  // is at most "[0x" + 16 digits + "] ".
  char line[PIPE_BUF];
  auto threadId = static_cast<unsigned long long>(::gettid());
  int prefixLength = std::snprintf(line, 32, "[0x%llx] ", threadId);
  std::size_t lineLength =
      AppendEscapedMessage(line, static_cast<std::size_t>(prefixLength), sizeof line - 1,
                           std::string_view(message, ::strnlen(message, kMaxLogMessageLength)));

  if (HookSlot* slot = UseCurrentHookSlot()) {
    slot->hook(std::string_view(line, lineLength), slot->context);
    slot->users.fetch_sub(1);
  }
  line[lineLength] = '\n';
  WriteAll(STDERR_FILENO, line, lineLength + 1);
}

void SetLogLineHookForTesting(LogLineHook hook, void* context) noexcept {
  std::lock_guard lock(sHookSetMutex);
  HookSlot* replaced = sCurrentHookSlot.load();
  HookSlot* slot = nullptr;
  if (hook) {
    // The slot that is not current has no users: whoever replaced it waited for them.
    slot = replaced == &sHookSlots[0] ? &sHookSlots[1] : &sHookSlots[0];
    slot->hook = hook;
    slot->context = context;
  }
  sCurrentHookSlot.store(slot);
  if (replaced) WaitUntilUnused(*replaced);
}

}  // namespace Tamsel
