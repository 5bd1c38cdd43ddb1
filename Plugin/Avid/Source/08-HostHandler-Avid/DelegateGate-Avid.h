// A delegate pointer that editor threads call through while its owner may clear it on another
// thread.
//
// Calls go through Call, which counts the call as in flight for its duration; Set waits until no
// call is in flight, so once Set(nullptr) returns no thread is inside the old delegate and none
// will enter it. Calls may nest on one thread. Set must not be called from inside a delegate call,
// nor while holding a lock that a delegate call may wait for.
#pragma once

#include <condition_variable>
#include <mutex>

namespace Tamsel::Avid {

template <typename Delegate>
class DelegateGate {
 public:
  void Set(Delegate* delegateQ) {
    std::unique_lock lock(_mutex);
    _delegateQ = delegateQ;
    _idle.wait(lock, [this] { return _callsInFlight == 0; });
  }

  // Calls `call(delegate)` and answers true, or answers false without a delegate.
  template <typename Function>
  bool Call(Function&& call) {
    Delegate* delegate = Enter();
    if (delegate == nullptr) return false;
    struct Leaver {
      DelegateGate& gate;
      ~Leaver() { gate.Leave(); }
    } leaver{*this};
    call(*delegate);
    return true;
  }

  bool HasDelegate() const {
    std::lock_guard lock(_mutex);
    return _delegateQ != nullptr;
  }

 private:
  Delegate* Enter() {
    std::lock_guard lock(_mutex);
    if (_delegateQ != nullptr) ++_callsInFlight;
    return _delegateQ;
  }

  void Leave() {
    std::lock_guard lock(_mutex);
    if (--_callsInFlight == 0) _idle.notify_all();
  }

  mutable std::mutex _mutex;
  std::condition_variable _idle;
  Delegate* _delegateQ = nullptr;
  int _callsInFlight = 0;
};

}  // namespace Tamsel::Avid
