// A reader/writer lock for state that callbacks on several threads read and that changes now and
// then, where a thread may need the lock again while it holds it:
// - the writer side is recursive for its owner;
// - the reader side is counted per thread, so a thread may hold it several times;
// - the owner of the writer side may also take the reader side;
// - a thread that is the only reader may take the writer side without letting go first.
//
// It serves with std::unique_lock and std::shared_lock. Each side is released level by level, in any
// order: m calls of lock need m calls of unlock, n calls of lock_shared n calls of unlock_shared.
//
// Two readers that both ask for the writer side wait for each other for ever (neither is the only
// reader); the lock does not detect it. A thread that holds the reader side must not ask for the
// writer side while another reader may do the same. Readers never wait for readers, and new readers
// are admitted while a writer waits.
//
// Lock order: the internal mutex is innermost; nothing is called while it is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace Tamsel {

class RecursiveSharedMutex {
 public:
  RecursiveSharedMutex() = default;
  // Only when no thread holds or waits for it.
  ~RecursiveSharedMutex() = default;
  RecursiveSharedMutex(const RecursiveSharedMutex&) = delete;
  RecursiveSharedMutex& operator=(const RecursiveSharedMutex&) = delete;

  // Waits until no other thread holds either side (the calling thread may hold the reader side).
  void lock();
  // Leaves one level of the writer side; a failed check when the calling thread does not hold it.
  void unlock();
  // Waits while another thread holds the writer side.
  void lock_shared();
  // Leaves one level of the reader side; a failed check when the calling thread does not hold it.
  void unlock_shared();

 private:
  bool MutexLocked_CanLockExclusively(std::thread::id thread) const;

  std::mutex _mutex;
  // The following are guarded by _mutex.
  std::thread::id _exclusiveOwner;  // meaningful only while _exclusiveCount > 0
  std::int64_t _exclusiveCount = 0;
  // Per reading thread, how many times it holds the reader side; only counts above 0 have an entry.
  std::map<std::thread::id, std::int64_t> _sharedCounts;
  std::condition_variable _changed;
};

}  // namespace Tamsel
