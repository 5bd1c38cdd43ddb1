// Screen capture's implementation, shared by its three source files: construction, destruction,
// the operations and the bridge (GuiStreamer.cpp), the content, the project window and its watching
// (GuiStreamerImpContent.cpp), and the capture stream with its pictures (GuiStreamerImpStream.cpp).
//
// Everything lives in one Context, shared by the instance, the bridge's callbacks and every pending
// completion, so that a completion that arrives after the instance is gone finds a context whose
// delegate is null and does nothing.
//
// Lock order: delegateMutex (shared; exclusive only in the destructor), then innerMutex. Functions
// named ContextInnerMutexLocked_… run with innerMutex held, ContextDelegateMutexSharedLocked_… with
// delegateMutex held shared. Errors are reported after innerMutex is released, because the hub's
// error handler re-enters the component.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "01-Base1/RecursiveSharedMutex.h"
#include "05-Base3/FpsInfo.h"
#include "06-Common/GuiStreamer.h"
#include "06-Common/GuiStreamerFilter.h"
#include "06-Common/GuiStreamerNative.h"

namespace Tamsel::GuiStreamer {

// The four texts of a picture that cannot be read.
inline constexpr const char* kSampleLockFailedMessage = "Could not lock image buffer";
inline constexpr const char* kSampleBytesMissingMessage = "Could not get image buffer bytes";
inline constexpr const char* kSampleByteCountMissingMessage = "Could not get image buffer byte count";
inline constexpr const char* kSampleUnlockFailedMessage = "Could not unlock image buffer";

// What the bridge reaches the instance through.
class InstanceInternal {
 public:
  virtual ~InstanceInternal() = default;

  virtual void ContextDelegateMutexSharedLocked_HandleNativeWindowResized() = 0;
  virtual void ContextDelegateMutexSharedLocked_HandleNativeWindowChangedScreen(const NativeScreenSp& screenQ) = 0;
};

class TamselGuiStreamerHelper;

struct Context {
  explicit Context(NativeCaptureSystemSp nativeSystemArg) : nativeSystem(std::move(nativeSystemArg)) {}

  RecursiveSharedMutex delegateMutex;
  // Guarded by delegateMutex; null once the instance is destroyed.
  InstanceDelegate* delegateQ = nullptr;
  InstanceInternal* instanceInternalQ = nullptr;

  std::mutex innerMutex;
  // Everything below is guarded by innerMutex.
  bool requestingNativeShareableContent = false;
  // Capture was asked to start while content was being requested: start it when the content
  // arrives. Set only while a request is outstanding.
  bool startStreamingRequested = false;
  // The last content that arrived without error; null until the first.
  NativeShareableContentSp nativeShareableContentQ;
  ShareableContent shareableContent;
  UserContentFilter userContentFilter;
  ResolvedContentFilter resolvedContentFilter;
  std::optional<NativeContentFilter> nativeContentFilterQ;
  // The window system. Its capture thread stands in for the sample queue.
  const NativeCaptureSystemSp nativeSystem;
  std::shared_ptr<TamselGuiStreamerHelper> nativeHelper;
  FpsInfo fpsInfo;
  NativeStreamSp nativeStreamQ;
};
using ContextSp = std::shared_ptr<Context>;

// A failure to report once innerMutex is released.
struct PendingError {
  ErrorKind kind;
  std::string message;
};
using PendingErrorQ = std::optional<PendingError>;

// The kind to report for a failed content request or capture start: DisplayUnreachable when no
// display could be reached, `kind` otherwise.
ErrorKind ErrorKindOf(const NativeErrorQ& errorQ, ErrorKind kind);

// Receives the window system's callbacks for the instance: the stream's pictures and its stop, and
// the project window's notifications. It holds the context weakly: the context owns it.
class TamselGuiStreamerHelper final : public NativeStreamOutput,
                                      public NativeStreamDelegate,
                                      public NativeWindowObserver,
                                      public std::enable_shared_from_this<TamselGuiStreamerHelper> {
 public:
  explicit TamselGuiStreamerHelper(const ContextSp& contextSp);
  ~TamselGuiStreamerHelper() override;

  // Called with the context's innerMutex held.
  void Tamsel_watchNativeWindowChanges(const NativeWindowSp& nativeWindow);
  void Tamsel_clearWatchedNativeWindows();

  // NativeStreamOutput, on the capture thread.
  void NativeStream_DidOutputSampleBuffer(NativeStream& stream, NativeSampleBuffer& sampleBuffer,
                                          NativeStreamOutputType type) override;
  // NativeStreamDelegate.
  void NativeStream_DidStopWithError(NativeStream& stream, const NativeError& error) override;
  // NativeWindowObserver, on the main queue.
  void NativeWindow_HandleResized(const NativeWindowSp& window) override;
  void NativeWindow_HandleChangedScreen(const NativeWindowSp& window, const NativeScreenSp& screenQ) override;

 private:
  void Tamsel_startListeningToNativeWindowChanges(const NativeWindowSp& nativeWindow);
  void Tamsel_stopListeningToNativeWindowChanges(const NativeWindowSp& nativeWindow);

  const std::weak_ptr<Context> _contextWp;
  const NativeCaptureSystemSp _nativeSystem;
  // Guarded by the context's innerMutex.
  std::vector<NativeWindowSp> _watchedNativeWindows;
};

class InstanceImp final : public virtual Instance, public virtual InstanceInternal {
 public:
  InstanceImp(InstanceDelegate* delegate, NativeCaptureSystemSp nativeSystem);
  ~InstanceImp() override;
  InstanceImp(const InstanceImp&) = delete;
  InstanceImp& operator=(const InstanceImp&) = delete;

  // Instance
  void RequestShareableContent() override;
  void StartStreamingIfNeeded() override;
  void StopStreamingIfNeeded() override;
  void RestartStreaming() override;
  void UpdateFps(const FpsInfo& fpsInfo) override;

  // InstanceInternal
  void ContextDelegateMutexSharedLocked_HandleNativeWindowResized() override;
  void ContextDelegateMutexSharedLocked_HandleNativeWindowChangedScreen(const NativeScreenSp& screenQ) override;

  // Content and the project window (GuiStreamerImpContent.cpp).
  static void ContextInnerMutexLocked_RequestNativeShareableContent(const ContextSp& contextSp);
  static void Handle_RequestNativeShareableContent_Callback(const ContextSp& contextSp,
                                                            const NativeShareableContentSp& contentQ,
                                                            const NativeErrorQ& errorQ);
  // Whether a stream could be made at once: a filter exists and its window has not been destroyed.
  static bool ContextInnerMutexLocked_IsProjectWindowCapturable(const Context& context);

  // The capture stream (GuiStreamerImpStream.cpp).
  static void ContextDelegateMutexSharedLocked_StartStreamingIfNeededCore(const ContextSp& contextSp);
  static void ContextDelegateMutexSharedLocked_StopStreamingIfNeededCore(const ContextSp& contextSp,
                                                                          bool restart);
  static PendingErrorQ ContextInnerMutexLocked_StartStreaming(const ContextSp& contextSp);
  static void ContextInnerMutexLocked_UpdateStreamContentFilter(const ContextSp& contextSp);
  static void ContextInnerMutexLocked_UpdateNativeStreamConfigIfNeeded(const ContextSp& contextSp);
  static void Handle_StartCapture_Callback(const ContextSp& contextSp, const NativeErrorQ& errorQ);
  static void Handle_StopCapture_Callback(const ContextSp& contextSp, const NativeErrorQ& errorQ, bool restart);
  static void Handle_UpdateContentFilter_Callback(const ContextSp& contextSp, const NativeErrorQ& errorQ);
  static void Handle_UpdateConfiguration_Callback(const ContextSp& contextSp, const NativeErrorQ& errorQ);
  static void Handle_StreamDidStopWithError(const ContextSp& contextSp, const NativeStream& stream,
                                            const NativeError& error);
  static void Handle_SampleBuffer(const ContextSp& contextSp, NativeSampleBuffer& sampleBuffer,
                                  NativeStreamOutputType type);

  // Reports `errorQ`, if any, when the delegate is still set. The caller holds delegateMutex shared
  // and not innerMutex.
  static void ContextDelegateMutexSharedLocked_ReportErrorQ(Context& context, const PendingErrorQ& errorQ);

 private:
  const ContextSp _contextSp;
};

// Screen capture on `nativeSystem` (the X11 system in the plug-in, a fake in tests).
std::unique_ptr<Instance> CreateInstanceUpWithNativeSystem(InstanceDelegate* delegate,
                                                           NativeCaptureSystemSp nativeSystem);

}  // namespace Tamsel::GuiStreamer
