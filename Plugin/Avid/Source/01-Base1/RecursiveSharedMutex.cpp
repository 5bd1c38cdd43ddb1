#include "01-Base1/RecursiveSharedMutex.h"

#include "01-Base1/Check.h"

namespace Tamsel {

bool RecursiveSharedMutex::MutexLocked_CanLockExclusively(std::thread::id thread) const {
  if (_exclusiveCount > 0) return _exclusiveOwner == thread;
  return _sharedCounts.empty() || (_sharedCounts.size() == 1 && _sharedCounts.begin()->first == thread);
}

void RecursiveSharedMutex::lock() {
  std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(_mutex);
  _changed.wait(lock, [&] { return MutexLocked_CanLockExclusively(self); });
  _exclusiveOwner = self;
  ++_exclusiveCount;
}

void RecursiveSharedMutex::unlock() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Releasing a side that the caller does not hold is a bug of the caller; the state stays as it
    // was (the check throws before anything changes).
    if (_exclusiveCount == 0) Check(false);
    if (_exclusiveOwner != std::this_thread::get_id()) Check(false);
    --_exclusiveCount;
  }
  _changed.notify_all();
}

void RecursiveSharedMutex::lock_shared() {
  std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(_mutex);
  _changed.wait(lock, [&] { return _exclusiveCount == 0 || _exclusiveOwner == self; });
  ++_sharedCounts[self];
}

void RecursiveSharedMutex::unlock_shared() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_sharedCounts.empty()) Check(false);
    auto entry = _sharedCounts.find(std::this_thread::get_id());
    if (entry == _sharedCounts.end()) Check(false);
    if (--entry->second == 0) _sharedCounts.erase(entry);
  }
  _changed.notify_all();
}

}  // namespace Tamsel
