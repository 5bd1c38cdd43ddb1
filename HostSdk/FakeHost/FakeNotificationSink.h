// The editor's notification sink: records every notification with the time-of-frame values its
// parameters held at that moment, and lets a test (or the stand-in host) react to each one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "FakeHost/FakeObject.h"
#include "HWSDK/IHWSDKNotification.h"

namespace Tamsel::FakeHost {

class FakeNotificationSink final : public FakeObject, public HWSDK::IHWSDKNotification {
 public:
  struct Notification {
    int32_t code;
    int32_t reserved;
    bool hasParams;
    // Read from the parameters while the notification was handled (0 and false without them).
    int64_t time;
    int64_t tofCount;
    bool isOnTime;
    bool isPlaying;
  };
  using Handler = std::function<void(const Notification&)>;

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  ACFRESULT Notify(int32_t code, int32_t reserved, HWSDK::INotifyParams_TOFCallback* params) override;

  // Called for every notification after it was recorded, on the notifying thread, without the
  // sink's lock. Empty to remove; must not be changed while notifications arrive.
  void SetHandler(Handler handler);
  // Whether notifications are recorded (they are at first); the handler hears them either way. A
  // host that plays for hours turns it off, so that its memory stays flat.
  void SetRecording(bool isRecording);

  std::vector<Notification> Notifications() const;
  std::vector<int32_t> Codes() const;
  int CountOf(int32_t code) const;
  // Waits up to `timeout` until `count` notifications with `code` have arrived.
  bool WaitForCount(int32_t code, int count, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _notified;
  std::vector<Notification> _notifications;
  Handler _handler;
  bool _isRecording = true;
};

}  // namespace Tamsel::FakeHost
