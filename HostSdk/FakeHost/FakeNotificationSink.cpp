/*
 * Turns each notification into a plain record, stores it if recording is on, wakes waiting threads
 * and then calls the handler. The mutex guards the list, the handler and the recording flag.
 * Counting, listing and waiting all work on the stored records, so they see nothing that arrived
 * while recording was off or before the last Clear.
 */
#include "FakeHost/FakeNotificationSink.h"

#include <algorithm>

#include "HWSDK/INotifyParams_TOFCallback.h"

namespace Tamsel::FakeHost {

ACFRESULT FakeNotificationSink::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(iid, outInterface,
                              {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)},
                               {IID_IHWSDKNotification, static_cast<HWSDK::IHWSDKNotification*>(this)}});
}

ACFRESULT FakeNotificationSink::Notify(int32_t code, int32_t reserved, HWSDK::INotifyParams_TOFCallback* params) {
  Notification notification{code, reserved, params != nullptr, 0, 0, false, false};
  // Values are copied now because the sender may refill the same parameter object for its next
  // notification.
  if (params != nullptr) {
    params->GetValues(&notification.time, &notification.tofCount, &notification.isOnTime,
                      &notification.isPlaying);
  }
  // Copying the handler lets it run after the mutex is released, so it can call CountOf or Clear
  // on this sink without deadlock.
  Handler handler;
  {
    std::lock_guard lock(_mutex);
    if (_isRecording) _notifications.push_back(notification);
    handler = _handler;
  }
  _notified.notify_all();
  if (handler) handler(notification);
  return ACF_OK;
}

void FakeNotificationSink::SetHandler(Handler handler) {
  std::lock_guard lock(_mutex);
  _handler = std::move(handler);
}

void FakeNotificationSink::SetRecording(bool isRecording) {
  std::lock_guard lock(_mutex);
  _isRecording = isRecording;
}

std::vector<FakeNotificationSink::Notification> FakeNotificationSink::Notifications() const {
  std::lock_guard lock(_mutex);
  return _notifications;
}

std::vector<int32_t> FakeNotificationSink::Codes() const {
  std::vector<int32_t> codes;
  for (const Notification& notification : Notifications()) codes.push_back(notification.code);
  return codes;
}

int FakeNotificationSink::CountOf(int32_t code) const {
  std::lock_guard lock(_mutex);
  return static_cast<int>(std::count_if(_notifications.begin(), _notifications.end(),
                                        [code](const Notification& n) { return n.code == code; }));
}

bool FakeNotificationSink::WaitForCount(int32_t code, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  // The condition is tested before the first wait, so records already present count and a count of
  // 0 succeeds at once.
  return _notified.wait_for(lock, timeout, [&] {
    return std::count_if(_notifications.begin(), _notifications.end(),
                         [code](const Notification& n) { return n.code == code; }) >= count;
  });
}

void FakeNotificationSink::Clear() {
  std::lock_guard lock(_mutex);
  _notifications.clear();
}

}  // namespace Tamsel::FakeHost
