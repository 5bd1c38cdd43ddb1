// Counting, copying, moving and recycling of the two handle types, which follow the same rules.
#include "02-Frame/BufferedVideoFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "01-Base1/Check.h"
#include "02-Frame/AudioFrame.h"
#include "02-Frame/FrameBufferPool.h"
#include "Support/LogCapture.h"
#include "Support/MappedMemory.h"

namespace Tamsel {
namespace {

// What the typed tests need to know about each handle type.
struct VideoHandleTraits {
  using Handle = BufferedVideoFrame;
  using BufferSp = VideoFrameBufferSp;
  static BufferSp Provide() { return ProvideVideoFrameBufferSp(); }
  static void ClearPool() { ClearVideoFrameBufferCache(); }
};

struct AudioHandleTraits {
  using Handle = AudioFrame;
  using BufferSp = AudioFrameBufferSp;
  static BufferSp Provide() { return ProvideAudioFrameBufferSp(); }
  static void ClearPool() { ClearAudioFrameBufferCache(); }
};

template <typename BufferSp>
int UseCount(const BufferSp& bufferSp) {
  std::lock_guard lock(bufferSp->GetUseCountMutex());
  return bufferSp->UseCountMutexLocked_GetUseCount();
}

template <typename Traits>
class FrameHandleTest : public ::testing::Test {
 protected:
  using Handle = typename Traits::Handle;
  using BufferSp = typename Traits::BufferSp;

  void SetUp() override { Traits::ClearPool(); }
  void TearDown() override { Traits::ClearPool(); }

  static bool IsEmpty(const Handle& handle) { return !handle.GetBufferSp(); }
};

using HandleTypes = ::testing::Types<VideoHandleTraits, AudioHandleTraits>;
TYPED_TEST_SUITE(FrameHandleTest, HandleTypes);

TYPED_TEST(FrameHandleTest, RecyclingTheLastUserPoolsLastInFirstOut) {
  using Handle = typename TypeParam::Handle;
  auto first = TypeParam::Provide();
  auto second = TypeParam::Provide();
  auto* firstRaw = first.get();
  auto* secondRaw = second.get();
  ASSERT_NE(firstRaw, secondRaw);
  Handle(std::move(first)).RecycleBufferIfLastUser();
  Handle(std::move(second)).RecycleBufferIfLastUser();

  auto again = TypeParam::Provide();
  EXPECT_EQ(again.get(), secondRaw);
  EXPECT_EQ(UseCount(again), 1);
  auto thenFirst = TypeParam::Provide();
  EXPECT_EQ(thenFirst.get(), firstRaw);
  auto fresh = TypeParam::Provide();  // the pool is empty again: a new buffer
  EXPECT_NE(fresh.get(), firstRaw);
  EXPECT_NE(fresh.get(), secondRaw);
}

TYPED_TEST(FrameHandleTest, RecycleOfOneOfTwoHandlesOnlyUncountsAndDestroyFrees) {
  using Handle = typename TypeParam::Handle;
  Handle recycled(TypeParam::Provide());
  Handle destroyed(recycled);
  std::weak_ptr buffer = recycled.GetBufferSp();
  EXPECT_EQ(UseCount(buffer.lock()), 2);

  recycled.RecycleBufferIfLastUser();
  EXPECT_TRUE(this->IsEmpty(recycled));
  EXPECT_EQ(UseCount(buffer.lock()), 1);
  auto fromPool = TypeParam::Provide();  // the pool did not get it
  EXPECT_NE(fromPool.get(), buffer.lock().get());

  destroyed = Handle();
  EXPECT_TRUE(buffer.expired());
}

// One row per case: what the target and the source hold, the operation, and the use counts of the
// two buffers A and B afterwards.
enum class Holds { Empty, A, B };
enum class Operation { Copy, Move, CopyOntoItself, MoveOntoItself, CopyConstruct, MoveConstruct };

struct HandleCase {
  const char* name;
  Holds target;
  Holds source;
  Operation operation;
  Holds targetAfter;
  Holds sourceAfter;
  int useCountAAfter;
  int useCountBAfter;
};

const HandleCase kHandleCases[] = {
    {"copy of the same buffer", Holds::A, Holds::A, Operation::Copy, Holds::A, Holds::A, 2, 0},
    {"copy of another buffer", Holds::A, Holds::B, Operation::Copy, Holds::B, Holds::B, 0, 2},
    {"copy of empty onto full", Holds::A, Holds::Empty, Operation::Copy, Holds::Empty, Holds::Empty, 0, 0},
    {"copy of full onto empty", Holds::Empty, Holds::B, Operation::Copy, Holds::B, Holds::B, 0, 2},
    {"copy of empty onto empty", Holds::Empty, Holds::Empty, Operation::Copy, Holds::Empty, Holds::Empty, 0, 0},
    {"copy onto itself", Holds::A, Holds::A, Operation::CopyOntoItself, Holds::A, Holds::A, 1, 0},
    {"copy construction", Holds::Empty, Holds::B, Operation::CopyConstruct, Holds::B, Holds::B, 0, 2},
    {"move of another buffer", Holds::A, Holds::B, Operation::Move, Holds::B, Holds::Empty, 0, 1},
    {"move of the same buffer", Holds::A, Holds::A, Operation::Move, Holds::A, Holds::Empty, 1, 0},
    {"move of empty onto full", Holds::A, Holds::Empty, Operation::Move, Holds::Empty, Holds::Empty, 0, 0},
    {"move of full onto empty", Holds::Empty, Holds::B, Operation::Move, Holds::B, Holds::Empty, 0, 1},
    {"move onto itself", Holds::A, Holds::A, Operation::MoveOntoItself, Holds::A, Holds::A, 1, 0},
    {"move construction", Holds::Empty, Holds::B, Operation::MoveConstruct, Holds::B, Holds::Empty, 0, 1},
};

TYPED_TEST(FrameHandleTest, CopyAndMoveKeepUseCountsEqualToHandles) {
  using Handle = typename TypeParam::Handle;
  for (const HandleCase& testCase : kHandleCases) {
    SCOPED_TRACE(testCase.name);
    // Keep the buffers alive (and their counts readable) whatever the handles do.
    auto a = TypeParam::Provide();
    auto b = TypeParam::Provide();
    {
      std::lock_guard lock(a->GetUseCountMutex());
      a->UseCountMutexLocked_Unuse();
    }
    {
      std::lock_guard lock(b->GetUseCountMutex());
      b->UseCountMutexLocked_Unuse();
    }
    auto make = [&](Holds holds) {
      if (holds == Holds::Empty) return Handle();
      auto& bufferSp = holds == Holds::A ? a : b;
      std::lock_guard lock(bufferSp->GetUseCountMutex());
      bufferSp->UseCountMutexLocked_Use();
      return Handle(bufferSp);
    };
    auto holds = [&](const Handle& handle) {
      if (!handle.GetBufferSp()) return Holds::Empty;
      return handle.GetBufferSp() == a ? Holds::A : Holds::B;
    };

    std::optional<Handle> target(make(testCase.target));
    Handle source = make(testCase.source);
    switch (testCase.operation) {
      case Operation::Copy: *target = source; break;
      case Operation::Move: *target = std::move(source); break;
      case Operation::CopyOntoItself: {
        Handle& self = *target;
        *target = self;
        break;
      }
      case Operation::MoveOntoItself: {
        Handle& self = *target;
        *target = std::move(self);
        break;
      }
      case Operation::CopyConstruct: target.emplace(source); break;
      case Operation::MoveConstruct: target.emplace(std::move(source)); break;
    }
    bool ontoItself = testCase.operation == Operation::CopyOntoItself ||
                      testCase.operation == Operation::MoveOntoItself;
    EXPECT_EQ(holds(*target), testCase.targetAfter);
    if (!ontoItself) {
      EXPECT_EQ(holds(source), testCase.sourceAfter);
    } else {
      source = Handle();
    }
    EXPECT_EQ(UseCount(a), testCase.useCountAAfter);
    EXPECT_EQ(UseCount(b), testCase.useCountBAfter);

    // Giving up every handle brings both counts back to 0: nothing was counted twice or lost.
    target.reset();
    source = Handle();
    EXPECT_EQ(UseCount(a), 0);
    EXPECT_EQ(UseCount(b), 0);
  }
}

TYPED_TEST(FrameHandleTest, MisuseIsAFailedCheck) {
  using Handle = typename TypeParam::Handle;
  Testing::LogCapture capture;
  Handle empty;
  EXPECT_THROW(empty.RecycleBufferIfLastUser(), CheckException);
  EXPECT_THROW(Handle{typename TypeParam::BufferSp{}}, CheckException);
  EXPECT_THROW(empty.GetBuffer(), CheckException);
  EXPECT_TRUE(capture.Contains("Condition: _bufferSpQ"));
}

TEST(VideoFrameBufferTest, PoolHandsOutEmptyBuffersWithTheGivenOrANewDebugId) {
  ClearVideoFrameBufferCache();
  Testing::LogCapture capture;
  auto given = ProvideVideoFrameBufferSp(4711);
  EXPECT_EQ(given->GetDebugId(), 4711);
  EXPECT_EQ(given->GetSize(), VideoSize{});
  EXPECT_EQ(UseCount(given), 1);
  EXPECT_THROW(given->GetByteCount(), CheckException);

  auto fresh = ProvideVideoFrameBufferSp();
  auto next = ProvideVideoFrameBufferSp();
  EXPECT_GT(fresh->GetDebugId(), 0);
  EXPECT_EQ(next->GetDebugId(), fresh->GetDebugId() + 1);

  fresh->Set2(8294400, {1920, 1080});
  EXPECT_EQ(fresh->GetByteCount(), 8294400u);
  EXPECT_EQ(fresh->GetSize(), (VideoSize{1920, 1080}));
  const char* bytes = fresh->GetBytes();
  EXPECT_TRUE(std::all_of(bytes, bytes + 8294400, [](char c) { return c == 0; }));
}

TEST(VideoFrameBufferTest, RecycledBufferKeepsItsContentsAndTakesTheNewDebugId) {
  ClearVideoFrameBufferCache();
  auto bufferSp = ProvideVideoFrameBufferSp(1);
  bufferSp->Set2(16, {2, 2});
  std::memset(bufferSp->GetMutableBytes(), 0x5a, 16);
  auto* raw = bufferSp.get();
  BufferedVideoFrame(std::move(bufferSp)).RecycleBufferIfLastUser();

  auto again = ProvideVideoFrameBufferSp(2);
  ASSERT_EQ(again.get(), raw);
  EXPECT_EQ(again->GetDebugId(), 2);
  EXPECT_EQ(again->GetSize(), (VideoSize{2, 2}));
  EXPECT_EQ(again->GetBytes()[15], 0x5a);
  // Growing keeps the old bytes and zeroes the new ones.
  again->Set2(32, {4, 2});
  EXPECT_EQ(again->GetBytes()[15], 0x5a);
  EXPECT_EQ(again->GetBytes()[16], 0);
}

TEST(VideoFrameBufferTest, ClearingThePoolFreesEveryPooledBuffer) {
  ClearVideoFrameBufferCache();
  BufferedVideoFrame first(ProvideVideoFrameBufferSp());
  BufferedVideoFrame second(ProvideVideoFrameBufferSp());
  std::weak_ptr firstBuffer = first.GetBufferSp();
  std::weak_ptr secondBuffer = second.GetBufferSp();
  first.RecycleBufferIfLastUser();
  second.RecycleBufferIfLastUser();
  EXPECT_FALSE(firstBuffer.expired());

  ClearVideoFrameBufferCache();
  EXPECT_TRUE(firstBuffer.expired());
  EXPECT_TRUE(secondBuffer.expired());
}

// Through malloc, the first picture freed raises the allocator's threshold for blocks mapped on
// their own, and every later picture stayed in its heaps once freed, resident for good.
TEST(VideoFrameBufferTest, AFreedPictureGoesBackToTheSystemEveryTime) {
  ClearVideoFrameBufferCache();
  for (int round = 0; round < 4; ++round) {
    const bool throughThePool = round % 2 == 1;
    const char* middle = nullptr;
    {
      BufferedVideoFrame picture(ProvideVideoFrameBufferSp());
      picture.GetBuffer().Set2(8294400, {1920, 1080});
      middle = picture.GetBuffer().GetBytes() + 8294400 / 2;
      ASSERT_TRUE(Testing::IsPageMapped(middle));
      if (throughThePool) picture.RecycleBufferIfLastUser();
    }
    if (throughThePool) ClearVideoFrameBufferCache();
    EXPECT_FALSE(Testing::IsPageMapped(middle)) << "round " << round << (throughThePool ? ", pooled" : ", dropped");
  }
}

// A busy machine held up the send pipeline's source, which kept 36 pictures (more than half a
// second of them), and the stop handed them all back at once: an unbounded pool kept every one
// (265 MB) until the editor released the device. The pool keeps as many as the playback path holds
// at once and gives the rest back to the system as they come.
TEST(VideoFrameBufferTest, APoolThatIsFullFreesThePicturesThatComeBack) {
  ClearVideoFrameBufferCache();
  constexpr size_t kHeldCount = 36;
  // Small pictures, of whole pages: what counts is how many stay mapped.
  constexpr size_t kPictureBytes = 64 * 64 * 4;
  std::vector<BufferedVideoFrame> held;
  std::vector<const char*> middles;
  for (size_t i = 0; i < kHeldCount; ++i) {
    held.emplace_back(ProvideVideoFrameBufferSp());
    held.back().GetBuffer().Set2(kPictureBytes, {64, 64});
    middles.push_back(held.back().GetBuffer().GetBytes() + kPictureBytes / 2);
  }
  for (BufferedVideoFrame& picture : held) picture.RecycleBufferIfLastUser();

  for (size_t i = 0; i < kHeldCount; ++i) {
    EXPECT_EQ(Testing::IsPageMapped(middles[i]), i < kMaxIdleVideoFrameBufferCount) << "picture " << i;
  }
  // The pool hands out the pictures it kept, the last kept first, and then new ones.
  std::vector<VideoFrameBufferSp> taken;
  for (size_t i = kMaxIdleVideoFrameBufferCount; i > 0; --i) {
    taken.push_back(ProvideVideoFrameBufferSp());
    EXPECT_EQ(taken.back()->GetBytes() + kPictureBytes / 2, middles[i - 1]);
  }
  EXPECT_EQ(ProvideVideoFrameBufferSp()->GetSize(), VideoSize{});
}

TEST(VideoFrameBufferTest, MisuseIsAFailedCheck) {
  Testing::LogCapture capture;
  auto bufferSp = ProvideVideoFrameBufferSp();
  EXPECT_THROW(bufferSp->Set2(0, {1, 1}), CheckException);
  EXPECT_THROW(bufferSp->Set2(4, {0, 1}), CheckException);
  EXPECT_THROW(bufferSp->GetMutableBytes(), CheckException);
  EXPECT_THROW(VideoFrameBuffer({}, {1, 1}), CheckException);
  EXPECT_THROW(VideoFrameBuffer(std::vector<char>(4), {1, -1}), CheckException);
  {
    // A buffer that is still in use never goes into the pool.
    Lock_VideoFrameBufferCacheMutex();
    std::lock_guard lock(bufferSp->GetUseCountMutex());
    EXPECT_THROW(VideoFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleVideoFrameBufferSp(bufferSp),
                 CheckException);
    EXPECT_THROW(VideoFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleVideoFrameBufferSp(nullptr),
                 CheckException);
    Unlock_VideoFrameBufferCacheMutex();
  }
  {
    std::lock_guard lock(bufferSp->GetUseCountMutex());
    bufferSp->UseCountMutexLocked_Unuse();
    EXPECT_THROW(bufferSp->UseCountMutexLocked_Unuse(), CheckException);
  }
  EXPECT_TRUE(capture.Contains("Condition: byteCount > 0"));
  EXPECT_TRUE(capture.Contains("Condition: IsVideoSizeValid(size)"));
  EXPECT_TRUE(capture.Contains("Condition: !_bytes.empty()"));
  EXPECT_TRUE(capture.Contains("Condition: videoFrameBufferSp->UseCountMutexLocked_GetUseCount() == 0"));
  EXPECT_TRUE(capture.Contains("Condition: _useCount > 0"));
}

// A buffer of a pool of its own that notes, as it is freed, whether that pool's mutex is held.
struct ProbeBuffer : FrameBufferUseCount {
  ~ProbeBuffer();
  void SetDebugId(int64_t) {}
};

FrameBufferPool<ProbeBuffer> sProbePool(1);
thread_local bool tIsProbePoolLocked = false;
std::vector<bool> sWasProbePoolLockedAtFree;

ProbeBuffer::~ProbeBuffer() { sWasProbePoolLockedAtFree.push_back(tIsProbePoolLocked); }

void PerformWithProbePoolLocked(const std::function<void()>& callback) {
  sProbePool.PerformWithMutexLocked([&callback] {
    tIsProbePoolLocked = true;
    callback();
    tIsProbePoolLocked = false;
  });
}

void RecycleProbeBuffer(std::shared_ptr<ProbeBuffer> bufferSp) { sProbePool.MutexLocked_Add(std::move(bufferSp)); }

using ProbeHandle = FrameBufferHandle<ProbeBuffer, PerformWithProbePoolLocked, RecycleProbeBuffer>;

// Freeing a picture gives its pages back to the system, which takes a while for 8 MB: the pool's
// mutex, which every conversion takes, is not held meanwhile.
TEST(FrameBufferPoolTest, ABufferThatFindsThePoolFullIsFreedOnceThePoolMutexIsReleased) {
  sWasProbePoolLockedAtFree.clear();
  ProbeHandle kept(sProbePool.Provide(1));
  ProbeHandle freed(sProbePool.Provide(2));
  kept.RecycleBufferIfLastUser();
  EXPECT_TRUE(sWasProbePoolLockedAtFree.empty());
  freed.RecycleBufferIfLastUser();
  EXPECT_EQ(sWasProbePoolLockedAtFree, std::vector<bool>{false});
  sProbePool.Clear();
  EXPECT_EQ(sWasProbePoolLockedAtFree.size(), 2u);
}

TEST(FrameDebugIdTest, CountersStartAtOneAndAreIndependent) {
  // A fresh process, so that no earlier test has drawn an id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = GenerateVideoFrameDebugId() == 1 && GenerateAudioFrameDebugId() == 1 &&
                  GenerateAudioFrameDebugId() == 2 && GenerateVideoFrameDebugId() == 2;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Four threads take pictures from the pool, fill them, pass copies to each other through a mailbox,
// and recycle or drop what they receive. A picture that were reused while still in use would show
// the wrong contents (and a data race under ThreadSanitizer); a lost or doubled count would end in a
// failed check or a pool that disagrees with the live buffers.
TEST(FrameBufferStressTest, FourThreadsTakeShareAndRecycle) {
  ClearVideoFrameBufferCache();
  constexpr int kThreadCount = 4;
  constexpr int kIterations = 3000;

  std::mutex mailboxMutex;
  std::vector<BufferedVideoFrame> mailbox;
  std::atomic<bool> failed{false};
  std::vector<std::vector<std::weak_ptr<VideoFrameBuffer>>> seen(kThreadCount);

  auto verify = [&](const BufferedVideoFrame& frame) {
    const VideoFrameBuffer& buffer = frame.GetBuffer();
    const char expected = static_cast<char>(buffer.GetDebugId());
    const char* bytes = buffer.GetBytes();
    if (!std::all_of(bytes, bytes + buffer.GetByteCount(), [&](char c) { return c == expected; })) {
      failed = true;
    }
  };

  auto work = [&](int threadIndex) {
    std::mt19937 random(static_cast<unsigned>(threadIndex));
    for (int i = 0; i < kIterations; ++i) {
      BufferedVideoFrame own(ProvideVideoFrameBufferSp());
      seen[threadIndex].push_back(own.GetBufferSp());
      VideoFrameBuffer& buffer = own.GetBuffer();
      buffer.Set2(256, {8, 8});
      std::memset(buffer.GetMutableBytes(), static_cast<char>(buffer.GetDebugId()), 256);

      BufferedVideoFrame received;
      {
        std::lock_guard lock(mailboxMutex);
        mailbox.push_back(own);  // a copy: one more counted use
        if (mailbox.size() > 8) {
          std::uniform_int_distribution<size_t> pick(0, mailbox.size() - 1);
          auto it = mailbox.begin() + static_cast<std::ptrdiff_t>(pick(random));
          received = std::move(*it);
          mailbox.erase(it);
        }
      }
      if (!received.IsEmpty()) {
        verify(received);
        BufferedVideoFrame extra(received);
        verify(extra);
        if (random() % 2) received.RecycleBufferIfLastUser();
      }
      if (random() % 2) {
        own.RecycleBufferIfLastUser();
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreadCount; ++i) threads.emplace_back(work, i);
  for (auto& thread : threads) thread.join();
  for (auto& frame : mailbox) frame.RecycleBufferIfLastUser();
  mailbox.clear();

  EXPECT_FALSE(failed);
  // Every buffer still alive is in the pool, with use count 0: taking them all out finds each one
  // exactly once, and the pool is empty afterwards.
  std::set<VideoFrameBuffer*> alive;
  for (auto& list : seen) {
    for (auto& weak : list) {
      if (auto bufferSp = weak.lock()) alive.insert(bufferSp.get());
    }
  }
  std::vector<VideoFrameBufferSp> taken;
  for (size_t i = 0; i < alive.size(); ++i) {
    taken.push_back(ProvideVideoFrameBufferSp());
    EXPECT_EQ(alive.count(taken.back().get()), 1u);
  }
  EXPECT_EQ(alive.count(ProvideVideoFrameBufferSp().get()), 0u);
}

}  // namespace
}  // namespace Tamsel
