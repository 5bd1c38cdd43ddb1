// Captures the plug-in's log lines for the lifetime of the object (one at a time per process).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Tamsel::Testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, with its "[0x…] " prefix.
  std::vector<std::string> Lines() const;
  // The lines so far without their thread prefix.
  std::vector<std::string> Messages() const;
  // Whether any message so far contains `text`.
  bool Contains(std::string_view text) const;
  void Clear();

 private:
  static void StaticHandleLine(std::string_view line, void* context);

  mutable std::mutex _mutex;
  std::vector<std::string> _lines;
};

}  // namespace Tamsel::Testing
