// What screen capture needs of the window system: the list of windows that may be shared, the
// windows of our own process with their size, visibility and display, notifications when one of them
// is resized or moves to another display, and a capture stream that renders one window into
// pictures of a fixed size at a fixed rate.
//
// The component's logic (GuiStreamerImp) works only through these interfaces; the X11
// implementation lives in GuiStreamerX11-Linux, and tests drive the logic through fakes.
//
// Threads: every operation returns at once and never calls back on the caller's thread. Completions
// and stream reports arrive on the system's own service thread, pictures on the stream's capture
// thread, window notifications on the main queue.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tamsel {
class NativeScreen;  // 04-Monitors/NativeScreen-Linux.h
}  // namespace Tamsel

namespace Tamsel::GuiStreamer {

// A display, as the display manager knows it; its uid is MakeDisplayUidFromNativeScreenQVp's.
using NativeScreenSp = std::shared_ptr<Tamsel::NativeScreen>;

// Pixels; in root-window coordinates for windows and displays.
struct NativeRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const NativeRect&, const NativeRect&) = default;
};

// A failure of the window system, with a description for the user.
struct NativeError {
  std::string description;
  // No display could be reached at all: there is nothing to capture, whatever the user allows.
  bool isDisplayUnreachable = false;
};
using NativeErrorQ = std::optional<NativeError>;
using NativeCompletion = std::function<void(const NativeErrorQ& errorQ)>;

// The description of `errorQ`; empty when there is no error.
std::string MakeErrorMessageQeFromNativeErrorQ(const NativeErrorQ& errorQ);

// A process that owns shareable windows.
struct NativeRunningApplication {
  pid_t processId = 0;
};

// One top-level window of the shareable content.
struct NativeWindowInfo {
  uint32_t windowId = 0;
  // The process that created the window, as the window system proves it; empty when unknown.
  std::optional<pid_t> owningProcessIdQ;
  // Empty when the window has no title at all.
  std::optional<std::string> titleQ;
  // 0 for an ordinary window, kModalWindowLayer for a modal dialog; other values for floating
  // panels, menus and pop-ups.
  int windowLayer = 0;
  // Shown (not minimised or hidden).
  bool isActive = false;
  NativeRect frame;
};

inline constexpr int kModalWindowLayer = 8;

// What may be captured: the processes with windows, the windows front to back (only windows on
// screen, no desktop backgrounds), and the displays.
struct NativeShareableContent {
  std::vector<NativeRunningApplication> applications;
  std::vector<NativeWindowInfo> windows;
  std::vector<NativeScreenSp> displays;
};
using NativeShareableContentSp = std::shared_ptr<const NativeShareableContent>;

// A window of our own process, kept up to date while it is watched.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  virtual uint32_t GetWindowId() const = 0;
  // Shown on screen: mapped, neither minimised nor hidden, not destroyed.
  virtual bool IsVisible() const = 0;
  // Destroyed: the window will never be shown again.
  virtual bool IsGone() const = 0;
  virtual NativeRect GetFrame() const = 0;
  // The display that shows the largest part of the window; null when none shows any of it.
  virtual NativeScreenSp GetScreenQ() const = 0;
};
using NativeWindowSp = std::shared_ptr<NativeWindow>;

// Receives window notifications, on the main queue.
class NativeWindowObserver {
 public:
  virtual ~NativeWindowObserver() = default;

  virtual void NativeWindow_HandleResized(const NativeWindowSp& window) = 0;
  virtual void NativeWindow_HandleChangedScreen(const NativeWindowSp& window, const NativeScreenSp& screenQ) = 0;
};

// The window a stream captures, on its own, without what lies above or below it.
struct NativeContentFilter {
  uint32_t windowId = 0;

  friend bool operator==(const NativeContentFilter&, const NativeContentFilter&) = default;
};

// How a stream renders its window: every picture is width x height BGRA with opaque alpha; the
// window is scaled into the destination rectangle (the whole picture when none is set), and the rest
// of the picture is black.
struct NativeStreamConfig {
  // The shortest time between two pictures: frameIntervalValue / frameIntervalTimescale seconds.
  int64_t frameIntervalValue = 1;
  int32_t frameIntervalTimescale = 30;
  int width = 1920;
  int height = 1080;
  std::optional<NativeRect> destinationRectQ;
};

enum class NativeStreamOutputType : int {
  Screen = 0,
  Audio = 1,
};

// The pixels of one captured picture. Readable only between a successful Lock and Unlock.
class NativeImageBuffer {
 public:
  virtual ~NativeImageBuffer() = default;

  virtual bool LockReadOnly() = 0;
  virtual bool Unlock() = 0;
  // Null when the pixels cannot be reached.
  virtual const uint8_t* GetBaseAddressQ() const = 0;
  // Bytes from the base address to the end of the last row; 0 when unknown.
  virtual size_t GetDataSize() const = 0;
  virtual int GetWidth() const = 0;
  virtual int GetHeight() const = 0;
  virtual size_t GetBytesPerRow() const = 0;
};

// One sample of a stream: a picture, or nothing (a sample that only says that nothing changed).
class NativeSampleBuffer {
 public:
  virtual ~NativeSampleBuffer() = default;

  virtual NativeImageBuffer* GetImageBufferQ() = 0;
};

class NativeStream;

// Receives the stream's samples, on its capture thread, one at a time.
class NativeStreamOutput {
 public:
  virtual ~NativeStreamOutput() = default;

  virtual void NativeStream_DidOutputSampleBuffer(NativeStream& stream, NativeSampleBuffer& sampleBuffer,
                                                  NativeStreamOutputType type) = 0;
};

// Told when a stream stops by itself, on the service thread.
class NativeStreamDelegate {
 public:
  virtual ~NativeStreamDelegate() = default;

  virtual void NativeStream_DidStopWithError(NativeStream& stream, const NativeError& error) = 0;
};

class NativeStream {
 public:
  virtual ~NativeStream() = default;

  // Samples of `type` go to `output` from the start of capture on. False, with the reason in
  // `errorOut`, when the stream refuses.
  virtual bool AddStreamOutput(std::shared_ptr<NativeStreamOutput> output, NativeStreamOutputType type,
                               NativeErrorQ* errorOut) = 0;
  virtual void StartCapture(NativeCompletion completion) = 0;
  // Once the completion runs, no further sample of this stream arrives.
  virtual void StopCapture(NativeCompletion completion) = 0;
  virtual void UpdateContentFilter(const NativeContentFilter& filter, NativeCompletion completion) = 0;
  virtual void UpdateConfiguration(const NativeStreamConfig& config, NativeCompletion completion) = 0;
};
using NativeStreamSp = std::shared_ptr<NativeStream>;

class NativeCaptureSystem {
 public:
  virtual ~NativeCaptureSystem() = default;

  // Lists the shareable content. The completion gets the content, or the error without content.
  using ContentCompletion = std::function<void(NativeShareableContentSp contentQ, const NativeErrorQ& errorQ)>;
  virtual void GetShareableContent(ContentCompletion completion) = 0;

  // Our own process's window with that id, as of the last content listing; null when there is none.
  virtual NativeWindowSp FindOwnWindowQ(uint32_t windowId) = 0;

  // Notifications for `window` go to `observer` until StopListeningToWindowChanges.
  virtual void StartListeningToWindowChanges(const NativeWindowSp& window,
                                             std::weak_ptr<NativeWindowObserver> observer) = 0;
  virtual void StopListeningToWindowChanges(const NativeWindowSp& window) = 0;

  virtual NativeStreamSp CreateStream(const NativeContentFilter& filter, const NativeStreamConfig& config,
                                      std::weak_ptr<NativeStreamDelegate> delegate) = 0;

  // Stops every stream and ends every thread of the system; completions and reports that are still
  // due are dropped without being called. Afterwards every operation does nothing. Must not be
  // called from one of the system's own threads or callbacks.
  virtual void Shutdown() = 0;
};
using NativeCaptureSystemSp = std::shared_ptr<NativeCaptureSystem>;

// The system of the X display that the environment names.
NativeCaptureSystemSp CreateX11NativeCaptureSystemSp();

}  // namespace Tamsel::GuiStreamer
