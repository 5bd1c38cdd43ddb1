// Test doubles for screen capture's window system: content requests, stream operations and their
// completions wait until the test completes them, on the test's own thread, in any order it likes.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "01-Base1/Check.h"
#include "04-Monitors/NativeScreen-Linux.h"
#include "06-Common/GuiStreamerNative.h"

namespace Tamsel::GuiStreamer::Testing {

// A display without a server behind it, whose uid is its output's number.
inline NativeScreenSp MakeFakeScreen(uint32_t output) {
  // Output 3 gives "Screen 3", 1003 and 3; the offset keeps the two numbers of one screen
  // different.
  return std::make_shared<Tamsel::NativeScreen>(nullptr, "Screen " + std::to_string(output), output + 1000, output);
}

// The setters only change what the getters return and notify nobody: a test that moves or hides a
// window must call the observer itself, which it gets from ObserverOf. The screen is fixed at
// construction.
class FakeNativeWindow final : public NativeWindow {
 public:
  FakeNativeWindow(uint32_t windowId, NativeRect frame, NativeScreenSp screenQ)
      : _windowId(windowId), _frame(frame), _screenQ(std::move(screenQ)) {}

  uint32_t GetWindowId() const override { return _windowId; }
  // Gone wins over visible, so SetGone alone is enough to make the window report itself as not
  // visible.
  bool IsVisible() const override { return _isVisible && !_isGone; }
  bool IsGone() const override { return _isGone; }
  NativeRect GetFrame() const override { return _frame; }
  NativeScreenSp GetScreenQ() const override { return _screenQ; }

  void SetVisible(bool visible) { _isVisible = visible; }
  void SetGone() { _isGone = true; }
  void SetFrame(NativeRect frame) { _frame = frame; }

 private:
  uint32_t _windowId;
  NativeRect _frame;
  NativeScreenSp _screenQ;
  bool _isVisible = true;
  bool _isGone = false;
};

// Every start, stop and update is queued with its completion and has no other effect until the
// test calls Complete. Nothing enforces a sensible order: pictures can be delivered before a start
// completes or after a stop, which lets a test play late and early arrivals.
class FakeNativeStream final : public NativeStream {
 public:
  FakeNativeStream(NativeContentFilter filter, NativeStreamConfig config, std::weak_ptr<NativeStreamDelegate> delegate)
      : filter(filter), config(config), _delegate(std::move(delegate)) {}

  bool AddStreamOutput(std::shared_ptr<NativeStreamOutput> outputArg, NativeStreamOutputType type,
                       NativeErrorQ* errorOut) override {
    Check(type == NativeStreamOutputType::Screen);
    if (addOutputErrorQ) {
      *errorOut = addOutputErrorQ;
      // The output is not kept on this path, so a later Deliver on this stream fails its check.
      return false;
    }
    output = std::move(outputArg);
    return true;
  }
  void StartCapture(NativeCompletion completion) override { Push("start", std::move(completion)); }
  void StopCapture(NativeCompletion completion) override { Push("stop", std::move(completion)); }
  void UpdateContentFilter(const NativeContentFilter& newFilter, NativeCompletion completion) override {
    // Recorded when asked for, not when completed, so a test sees the requested value even if it
    // then completes the update with an error.
    filterUpdates.push_back(newFilter);
    Push("filter", std::move(completion));
  }
  void UpdateConfiguration(const NativeStreamConfig& newConfig, NativeCompletion completion) override {
    configUpdates.push_back(newConfig);
    Push("config", std::move(completion));
  }

  // The operations whose completions wait, oldest first ("start", "stop", "filter", "config").
  std::vector<std::string> PendingOperations() const {
    std::vector<std::string> names;
    for (const auto& [name, completion] : _pending) names.push_back(name);
    return names;
  }
  // Completes the oldest waiting operation named `name`.
  void Complete(const std::string& name, NativeErrorQ errorQ = std::nullopt) {
    // Only operations of the same name keep their order. With start, config and stop waiting,
    // Complete("stop") runs the third and leaves the other two queued.
    for (auto it = _pending.begin(); it != _pending.end(); ++it) {
      if (it->first != name) continue;
      // Taken out of the queue before it runs, because a completion may start another operation on
      // this stream; that push would invalidate the iterator, and the finished entry must not be
      // found again.
      NativeCompletion completion = std::move(it->second);
      _pending.erase(it);
      completion(errorQ);
      return;
    }
    // Completing an operation that was never requested is an error in the test's expectations, so
    // it fails here instead of passing unnoticed.
    Check(false);
  }
  // Drops every waiting completion without running it.
  void DropPendingOperations() { _pending.clear(); }
  void StopWithError(const std::string& description) {
    // Once the delegate has been destroyed this does nothing. Waiting operations stay queued, so
    // their completions can still be run after the error.
    if (auto delegate = _delegate.lock()) delegate->NativeStream_DidStopWithError(*this, NativeError{description});
  }
  void Deliver(NativeSampleBuffer& sample, NativeStreamOutputType type = NativeStreamOutputType::Screen) {
    Check(output);
    output->NativeStream_DidOutputSampleBuffer(*this, sample, type);
  }

  // The values given at creation; later updates go to the two lists below and leave these
  // unchanged.
  NativeContentFilter filter;
  NativeStreamConfig config;
  NativeErrorQ addOutputErrorQ;
  std::shared_ptr<NativeStreamOutput> output;
  std::vector<NativeContentFilter> filterUpdates;
  std::vector<NativeStreamConfig> configUpdates;

 private:
  void Push(std::string name, NativeCompletion completion) { _pending.emplace_back(std::move(name), std::move(completion)); }

  std::weak_ptr<NativeStreamDelegate> _delegate;
  std::deque<std::pair<std::string, NativeCompletion>> _pending;
};

class FakeNativeCaptureSystem final : public NativeCaptureSystem {
 public:
  void GetShareableContent(ContentCompletion completion) override {
    // After Shutdown a request is dropped and its completion destroyed without being run.
    if (!isShutDown) contentRequests.push_back(std::move(completion));
  }
  NativeWindowSp FindOwnWindowQ(uint32_t windowId) override {
    // Finds only what the test has put into ownWindows; a window that appears in the content alone
    // gives null.
    auto it = ownWindows.find(windowId);
    return it == ownWindows.end() ? nullptr : it->second;
  }
  void StartListeningToWindowChanges(const NativeWindowSp& window,
                                     std::weak_ptr<NativeWindowObserver> observer) override {
    // One observer for each window id: a second registration replaces the first. The reference is
    // weak, so watching does not keep the observer alive.
    watched[window->GetWindowId()] = observer;
  }
  void StopListeningToWindowChanges(const NativeWindowSp& window) override { watched.erase(window->GetWindowId()); }
  NativeStreamSp CreateStream(const NativeContentFilter& filter, const NativeStreamConfig& config,
                              std::weak_ptr<NativeStreamDelegate> delegate) override {
    auto stream = std::make_shared<FakeNativeStream>(filter, config, std::move(delegate));
    // Copied at creation: setting nextAddOutputErrorQ affects streams created afterwards, and all
    // of them until it is reset.
    stream->addOutputErrorQ = nextAddOutputErrorQ;
    // Shared ownership keeps a stream inspectable, and its waiting completions runnable, after the
    // code under test has let go of it.
    streams.push_back(stream);
    return stream;
  }
  void Shutdown() override {
    isShutDown = true;
    contentRequests.clear();
  }

  // Completes the oldest content request.
  void CompleteContentRequest(NativeShareableContentSp contentQ, NativeErrorQ errorQ = std::nullopt) {
    Check(!contentRequests.empty());
    // Removed before it is called, so that a completion which requests content again appends to a
    // queue that no longer holds the finished request.
    ContentCompletion completion = std::move(contentRequests.front());
    contentRequests.pop_front();
    completion(std::move(contentQ), errorQ);
  }
  // Tells the observer of `windowId`, as the main queue would.
  std::shared_ptr<NativeWindowObserver> ObserverOf(uint32_t windowId) {
    auto it = watched.find(windowId);
    // Null both when the window is not watched and when its observer has been destroyed.
    return it == watched.end() ? nullptr : it->second.lock();
  }

  std::deque<ContentCompletion> contentRequests;
  std::map<uint32_t, std::shared_ptr<FakeNativeWindow>> ownWindows;
  std::map<uint32_t, std::weak_ptr<NativeWindowObserver>> watched;
  std::vector<std::shared_ptr<FakeNativeStream>> streams;
  NativeErrorQ nextAddOutputErrorQ;
  std::atomic<bool> isShutDown{false};
};

// A picture that can fail at each step of being read.
class FakeSample final : public NativeSampleBuffer, public NativeImageBuffer {
 public:
  FakeSample(int width, int height, size_t bytesPerRow) : _width(width), _height(height), _bytesPerRow(bytesPerRow) {
    _bytes.resize(bytesPerRow * static_cast<size_t>(height));
    // A pattern that differs from byte to byte, so shifted pixels show up: byte 36 is 252 and byte
    // 37 wraps to 3. Row padding is filled too.
    for (size_t i = 0; i < _bytes.size(); ++i) _bytes[i] = static_cast<uint8_t>(i * 7);
  }

  // The sample is its own image buffer, so the pointer is valid only as long as the sample.
  NativeImageBuffer* GetImageBufferQ() override { return hasImage ? this : nullptr; }
  bool LockReadOnly() override { return canLock; }
  bool Unlock() override {
    // Counted even when the unlock is set to fail, so a test can check that it was attempted.
    ++unlockCount;
    return canUnlock;
  }
  const uint8_t* GetBaseAddressQ() const override { return hasBytes ? _bytes.data() : nullptr; }
  // dataSizeQ changes only the reported size, not the bytes held, to imitate a buffer too small
  // for its dimensions.
  size_t GetDataSize() const override { return dataSizeQ ? *dataSizeQ : _bytes.size(); }
  int GetWidth() const override { return _width; }
  int GetHeight() const override { return _height; }
  size_t GetBytesPerRow() const override { return _bytesPerRow; }

  const std::vector<uint8_t>& Bytes() const { return _bytes; }

  bool hasImage = true;
  bool canLock = true;
  bool canUnlock = true;
  bool hasBytes = true;
  std::optional<size_t> dataSizeQ;
  int unlockCount = 0;

 private:
  int _width;
  int _height;
  size_t _bytesPerRow;
  std::vector<uint8_t> _bytes;
};

}  // namespace Tamsel::GuiStreamer::Testing
