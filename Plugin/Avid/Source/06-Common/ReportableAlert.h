// Alerts on their way to the panel page. The hub queues every alert it shows, and the next combined
// document the control server fills takes the whole queue, so each alert reaches the panel once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace Tamsel {

// An alert as the panel shows it: the bare title, without the product prefix of the desktop alert.
struct ReportableAlert {
  std::string title;
  std::string message;

  friend bool operator==(const ReportableAlert&, const ReportableAlert&) = default;
};

// The queue between the hub and the documents. It holds at most kMaxCount alerts: with no panel
// open nothing takes them, so beyond that the oldest are dropped. Thread-safe; its mutex is the
// innermost lock of the plug-in and is never held while calling out.
class ReportableAlertQueue {
 public:
  static constexpr std::size_t kMaxCount = 64;

  void Push(ReportableAlert alert);
  // Every queued alert in the order queued; the queue is left empty.
  std::vector<ReportableAlert> TakeAll();

 private:
  std::mutex _mutex;
  std::vector<ReportableAlert> _alerts;
};

}  // namespace Tamsel
