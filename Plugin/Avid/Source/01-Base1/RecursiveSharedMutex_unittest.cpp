#include "01-Base1/RecursiveSharedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <shared_mutex>
#include <vector>

#include "01-Base1/Check.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;

// A thread that runs one step at a time on request, so a test can hold a side of the lock on
// another thread and see whether a step there blocks.
class Actor {
 public:
  Actor() : _thread([this] { Run(); }) {}
  // Quits after the steps posted so far.
  ~Actor() {
    Post(nullptr);
    _thread.join();
  }

  // Starts `step` on the actor's thread; the future becomes ready when it has returned.
  std::future<void> Post(std::function<void()> step) {
    bool quit = !step;
    std::packaged_task<void()> task(quit ? [] {} : std::move(step));
    std::future<void> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _steps.push_back({std::move(task), quit});
    }
    _wake.notify_one();
    return done;
  }

  void Do(std::function<void()> step) { ASSERT_TRUE(Finishes(Post(std::move(step)))); }

 private:
  struct Step {
    std::packaged_task<void()> task;
    bool quit;
  };
  void Run() {
    for (;;) {
      std::unique_lock<std::mutex> lock(_mutex);
      _wake.wait(lock, [&] { return !_steps.empty(); });
      Step step = std::move(_steps.front());
      _steps.erase(_steps.begin());
      lock.unlock();
      step.task();
      if (step.quit) return;
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  std::vector<Step> _steps;
  std::thread _thread;

 public:
  // Generous bounds: a step that should run finishes well within 10 s even on a loaded machine; a
  // step that should block has not finished after 50 ms (this can only miss a fault, never invent one).
  static bool Finishes(std::future<void>& done) { return done.wait_for(10s) == std::future_status::ready; }
  static bool Finishes(std::future<void>&& done) { return Finishes(done); }
  static bool IsBlocked(std::future<void>& done) { return done.wait_for(50ms) == std::future_status::timeout; }
};

TEST(RecursiveSharedMutexTest, OwnerTakesBothSidesAgainAndReleasesInAnyOrder) {
  RecursiveSharedMutex mutex;
  Actor other;
  mutex.lock();
  mutex.lock();
  mutex.lock_shared();

  std::future<void> otherReads = other.Post([&] { mutex.lock_shared(); });
  EXPECT_TRUE(Actor::IsBlocked(otherReads));
  mutex.unlock_shared();
  mutex.unlock();
  EXPECT_TRUE(Actor::IsBlocked(otherReads));
  mutex.unlock();
  ASSERT_TRUE(Actor::Finishes(otherReads));

  other.Do([&] { mutex.unlock_shared(); });
  other.Do([&] {
    std::unique_lock<RecursiveSharedMutex> lock(mutex);
  });
}

TEST(RecursiveSharedMutexTest, SoleReaderUpgradesAtOnce) {
  RecursiveSharedMutex mutex;
  Actor reader;
  reader.Do([&] {
    std::shared_lock<RecursiveSharedMutex> shared(mutex);
    std::shared_lock<RecursiveSharedMutex> sharedAgain(mutex);
    std::unique_lock<RecursiveSharedMutex> exclusive(mutex);
  });
  // Everything was released: this thread takes the writer side.
  std::unique_lock<RecursiveSharedMutex> lock(mutex);
}

TEST(RecursiveSharedMutexTest, UpgradeWaitsForTheOtherReaderToLeave) {
  RecursiveSharedMutex mutex;
  Actor first, second;
  first.Do([&] { mutex.lock_shared(); });
  second.Do([&] { mutex.lock_shared(); });

  std::future<void> upgrade = first.Post([&] { mutex.lock(); });
  EXPECT_TRUE(Actor::IsBlocked(upgrade));
  second.Do([&] { mutex.unlock_shared(); });
  ASSERT_TRUE(Actor::Finishes(upgrade));

  // The upgraded writer keeps others out until it has released both sides.
  std::future<void> secondReads = second.Post([&] { mutex.lock_shared(); });
  EXPECT_TRUE(Actor::IsBlocked(secondReads));
  first.Do([&] { mutex.unlock(); });
  ASSERT_TRUE(Actor::Finishes(secondReads));
  std::future<void> secondWrites = second.Post([&] { mutex.lock(); });
  EXPECT_TRUE(Actor::IsBlocked(secondWrites));  // `first` still reads; `second` is not the only reader
  first.Do([&] { mutex.unlock_shared(); });
  ASSERT_TRUE(Actor::Finishes(secondWrites));
  second.Do([&] {
    mutex.unlock();
    mutex.unlock_shared();
  });
}

TEST(RecursiveSharedMutexTest, ReaderKeepsItsEntryUntilItsLastRelease) {
  RecursiveSharedMutex mutex;
  Actor writer;
  for (int i = 0; i < 3; ++i) mutex.lock_shared();

  std::future<void> writes = writer.Post([&] { mutex.lock(); });
  mutex.unlock_shared();
  mutex.unlock_shared();
  EXPECT_TRUE(Actor::IsBlocked(writes));
  mutex.unlock_shared();
  ASSERT_TRUE(Actor::Finishes(writes));
  writer.Do([&] { mutex.unlock(); });

  Testing::LogCapture capture;
  EXPECT_THROW(mutex.unlock_shared(), CheckException);  // the entry is gone
}

TEST(RecursiveSharedMutexTest, WriterBlocksOtherReadersUntilItsLastUnlock) {
  RecursiveSharedMutex mutex;
  Actor writer, reader;
  writer.Do([&] {
    mutex.lock();
    mutex.lock();
  });
  std::future<void> reads = reader.Post([&] { mutex.lock_shared(); });
  EXPECT_TRUE(Actor::IsBlocked(reads));
  writer.Do([&] { mutex.unlock(); });
  EXPECT_TRUE(Actor::IsBlocked(reads));
  writer.Do([&] { mutex.unlock(); });
  ASSERT_TRUE(Actor::Finishes(reads));

  // Readers never wait for readers.
  writer.Do([&] {
    mutex.lock_shared();
    mutex.unlock_shared();
  });
  reader.Do([&] { mutex.unlock_shared(); });
}

TEST(RecursiveSharedMutexTest, ReleasingASideNotHeldFailsAndChangesNothing) {
  Testing::LogCapture capture;
  RecursiveSharedMutex mutex;
  Actor holder;

  // Nothing held at all.
  EXPECT_THROW(mutex.unlock(), CheckException);
  EXPECT_THROW(mutex.unlock_shared(), CheckException);

  // Another thread holds the writer side: neither side may be released here.
  holder.Do([&] { mutex.lock(); });
  EXPECT_THROW(mutex.unlock(), CheckException);
  EXPECT_THROW(mutex.unlock_shared(), CheckException);
  holder.Do([&] { mutex.unlock(); });  // still held once by its owner

  // Another thread holds the reader side: this thread has no entry.
  holder.Do([&] { mutex.lock_shared(); });
  EXPECT_THROW(mutex.unlock_shared(), CheckException);
  EXPECT_THROW(mutex.unlock(), CheckException);
  holder.Do([&] { mutex.unlock_shared(); });

  EXPECT_TRUE(capture.Contains("Tamsel: Condition: false"));
  // All released: this thread takes the writer side at once.
  std::future<void> writes = std::async(std::launch::async, [&] {
    mutex.lock();
    mutex.unlock();
  });
  EXPECT_TRUE(Actor::Finishes(writes));
}

// Threads mixing recursive reads, writes and upgrades by a sole reader; the state written under the
// writer side never tears. Mainly for the ThreadSanitizer build.
TEST(RecursiveSharedMutexTest, ConcurrentReadersAndWritersKeepStateConsistent) {
  RecursiveSharedMutex mutex;
  std::int64_t first = 0, second = 0;  // guarded by mutex; always equal outside the writer side
  std::atomic<bool> torn{false};
  constexpr int kThreads = 6;
  constexpr int kRounds = 400;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        if ((round + t) % 3 == 0) {
          std::unique_lock<RecursiveSharedMutex> outer(mutex);
          ++first;
          std::shared_lock<RecursiveSharedMutex> read(mutex);
          std::unique_lock<RecursiveSharedMutex> inner(mutex);
          ++second;
        } else {
          std::shared_lock<RecursiveSharedMutex> read(mutex);
          std::shared_lock<RecursiveSharedMutex> readAgain(mutex);
          if (first != second) torn = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  std::unique_lock<RecursiveSharedMutex> lock(mutex);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, kThreads * kRounds / 3);
}

}  // namespace
}  // namespace Tamsel
