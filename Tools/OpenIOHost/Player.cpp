#include "Player.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "ACF/ACFPtr.h"
#include "TestPattern.h"

namespace Tamsel::OpenIOHost {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Pictures handed over before each synchronised start.
constexpr int kPreloadedPictures = 3;
// The editor's pictures in flight: enough for the preload and the device's hold on a few more,
// within a quarter of a gigabyte unless that is fewer than the least.
constexpr size_t kLeastBuffers = 6;
constexpr size_t kMostBuffers = 16;
constexpr size_t kBufferBudgetBytes = size_t{256} << 20;
constexpr auto kProgressInterval = std::chrono::seconds(1);
// How far behind its clock the editor still plays every frame.
constexpr auto kMostLateness = std::chrono::milliseconds(500);

struct BufferSlot {
  ACFPtr<FakeHost::FakeVideoBuffer> buffer;
  bool isWithDevice = false;
};

class PlayerImp final : public Player {
 public:
  PlayerImp(EditorSession* session, const PlayerOptions& options)
      : _session(session),
        _options(options),
        _format(session->Format()),
        _pattern(CreateTestPatternUp(_format.pixelFormat, _format.width, _format.height)) {
    FakeHost::FakeVideoBuffer probe(_format.pixelFormat, 2, 2);
    const size_t bytes = probe.BytesPerPixel() * static_cast<size_t>(_format.width) * _format.height;
    _maxBuffers = std::clamp(kBufferBudgetBytes / std::max<size_t>(bytes, 1), kLeastBuffers, kMostBuffers);
    const auto [numerator, denominator] = FrameDurationOf(_format.rateCode);
    _period = std::chrono::duration_cast<Clock::duration>(Seconds(double(numerator) / double(denominator)));
    _mostLateSlots = std::max<int64_t>(1, kMostLateness / _period);
  }

  void Run(const std::atomic<bool>& stopRequested, const std::function<void()>& progress) override {
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> endQ;
    if (_options.seconds > 0) endQ = start + std::chrono::duration_cast<Clock::duration>(Seconds(_options.seconds));
    Clock::time_point nextProgress = start + kProgressInterval;

    // Sleeps until `time`, reporting progress on the way; false once the run is over.
    auto waitUntil = [&](Clock::time_point time) {
      for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= nextProgress) {
          progress();
          nextProgress = std::max(nextProgress + kProgressInterval, now);
        }
        if (stopRequested.load() || (endQ && now >= *endQ)) return false;
        if (now >= time) return true;
        Clock::time_point wake = std::min(time, nextProgress);
        if (endQ) wake = std::min(wake, *endQ);
        std::this_thread::sleep_until(wake);
      }
    };

    for (;;) {
      const bool isOver = !PlaySegment(waitUntil);
      _session->StopPlayback();
      if (isOver) return;
      const auto pause = std::chrono::duration_cast<Clock::duration>(Seconds(_options.pauseEverySeconds));
      if (!waitUntil(Clock::now() + pause)) return;
    }
  }

  int64_t FramesSent() const override { return _framesSent.load(); }

 private:
  // One run of the editor's clock: preload, synchronised start, then a picture at every frame's
  // deadline until the pause is due (true) or the run is over (false).
  template <typename WaitUntil>
  bool PlaySegment(WaitUntil& waitUntil) {
    _session->ConfigurePlayback();
    for (int i = 0; i < kPreloadedPictures; ++i) SendNextPicture();
    _session->SyncStart();
    const Clock::time_point t0 = Clock::now();
    std::optional<Clock::time_point> pauseQ;
    if (_options.pauseEverySeconds > 0) {
      pauseQ = t0 + std::chrono::duration_cast<Clock::duration>(Seconds(_options.pauseEverySeconds));
    }
    for (int64_t slot = 0;; ++slot) {
      const Clock::time_point deadline = t0 + slot * _period;
      if (pauseQ && deadline >= *pauseQ) return true;
      if (!waitUntil(deadline)) return false;
      // After a hold-up the frames that are due follow one another at once, as the device's own
      // clock catches up; frames more than half a second late are left out instead.
      const int64_t lateSlots = (Clock::now() - t0) / _period - slot - _mostLateSlots;
      if (lateSlots > 0) {
        _frameNumber += lateSlots;
        slot += lateSlots;
      }
      SendNextPicture();
    }
  }

  void SendNextPicture() {
    const int64_t frameNumber = _frameNumber++;
    FakeHost::FakeVideoBuffer* buffer = TakeFreeBufferQ();
    // Every buffer still with the device: the picture is missed, as when an editor falls behind.
    if (buffer == nullptr) return;
    _pattern->Draw(buffer->Pixels(), frameNumber);
    _session->SendPicture(buffer);
    ++_framesSent;
  }

  // A buffer the device completed (made writable again), or a new one while there are few.
  FakeHost::FakeVideoBuffer* TakeFreeBufferQ() {
    for (BufferSlot& slot : _buffers) {
      if (slot.isWithDevice && !slot.buffer->IsCompleted()) continue;
      if (slot.isWithDevice) slot.buffer->Recycle();
      slot.isWithDevice = true;
      return slot.buffer.get();
    }
    if (_buffers.size() >= _maxBuffers) return nullptr;
    auto buffer = FakeHost::MakeFake<FakeHost::FakeVideoBuffer>(_format.pixelFormat, _format.width, _format.height);
    // The editor's buffers stay readable after completion, and guarding them would cost more than
    // the picture.
    buffer->SetGuardingPixels(false);
    _buffers.push_back({buffer, true});
    return buffer.get();
  }

  EditorSession* const _session;
  const PlayerOptions _options;
  const ChosenFormat _format;
  std::unique_ptr<TestPattern> _pattern;
  Clock::duration _period{};
  int64_t _mostLateSlots = 1;
  size_t _maxBuffers = kLeastBuffers;
  std::vector<BufferSlot> _buffers;
  int64_t _frameNumber = 0;
  std::atomic<int64_t> _framesSent{0};
};

}  // namespace

std::unique_ptr<Player> CreatePlayerUp(EditorSession* session, const PlayerOptions& options) {
  return std::make_unique<PlayerImp>(session, options);
}

}  // namespace Tamsel::OpenIOHost
