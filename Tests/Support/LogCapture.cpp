/*
 * Collects log lines through the logger's test hook from construction to destruction. The list is
 * guarded by a mutex, so lines may arrive on one thread while another reads.
 */
#include "Support/LogCapture.h"

#include "01-Base1/DebugLog.h"

namespace Tamsel::Testing {

LogCapture::LogCapture() { SetLogLineHookForTesting(&LogCapture::StaticHandleLine, this); }

LogCapture::~LogCapture() { SetLogLineHookForTesting(nullptr, nullptr); }

void LogCapture::StaticHandleLine(std::string_view line, void* context) {
  auto* self = static_cast<LogCapture*>(context);
  std::lock_guard lock(self->_mutex);
  // Makes a string of its own, since the view need not outlive this call.
  self->_lines.emplace_back(line);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(_mutex);
  return _lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  // Lines takes the lock and returns a copy; locking here as well would deadlock.
  for (const std::string& line : Lines()) {
    // Cuts after the first "] ": "[x] ready" becomes "ready".
    auto end = line.find("] ");
    messages.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return messages;
}

bool LogCapture::Contains(std::string_view text) const {
  for (const std::string& message : Messages()) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::Clear() {
  std::lock_guard lock(_mutex);
  _lines.clear();
}

}  // namespace Tamsel::Testing
