/*
 * Keeps alerts in order under a mutex and hands them all over by swapping in an empty vector.
 */
#include "06-Common/ReportableAlert.h"

#include <utility>

namespace Tamsel {

void ReportableAlertQueue::Push(ReportableAlert alert) {
  std::lock_guard lock(_mutex);
  if (_alerts.size() >= kMaxCount) {
    // Makes room for the new alert: with 64 queued, 64 - 64 + 1 = 1 goes.
    _alerts.erase(_alerts.begin(), _alerts.begin() + (_alerts.size() - kMaxCount + 1));
  }
  _alerts.push_back(std::move(alert));
}

std::vector<ReportableAlert> ReportableAlertQueue::TakeAll() {
  std::vector<ReportableAlert> alerts;
  std::lock_guard lock(_mutex);
  alerts.swap(_alerts);
  return alerts;
}

}  // namespace Tamsel
