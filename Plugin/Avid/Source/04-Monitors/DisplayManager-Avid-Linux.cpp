#include "04-Monitors/DisplayManager-Avid-Linux.h"

#include <glib-unix.h>
#include <glib.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MainQueue.h"
#include "01-Base1/RecursiveSharedMutex.h"
#include "04-Monitors/NativeScreen-Linux.h"

namespace Tamsel {
namespace {

class DisplayManagerHelperDelegate {
 public:
  virtual ~DisplayManagerHelperDelegate() = default;
  // The screens may have changed. Called on the main queue with the helper's mutex held.
  virtual void HandleScreensChanged() = 0;
};

// The watcher of the X server's screen-change events: a connection of its own, read on the main
// queue, that tells its delegate once per batch of events. Shared with the main queue's source, so
// that a dispatch still running when the owner lets go finds the helper alive (and its delegate
// cleared).
//
// Lock order: the helper's mutex, then the display manager's mutex.
class DisplayManagerHelper : public std::enable_shared_from_this<DisplayManagerHelper> {
 public:
  explicit DisplayManagerHelper(DisplayManagerHelperDelegate* delegate) : _delegateQ(delegate) {
    Check(delegate);
  }
  ~DisplayManagerHelper() {
    if (_sourceQ) g_source_unref(_sourceQ);
  }
  DisplayManagerHelper(const DisplayManagerHelper&) = delete;
  DisplayManagerHelper& operator=(const DisplayManagerHelper&) = delete;

  // Starts watching the screens of `x11DisplayNameQ` on the main queue; nothing without a display
  // or a main queue.
  void StartWatching(const char* x11DisplayNameQ);
  // Stops the watch; a dispatch already running finishes without reaching the delegate, once it
  // has been cleared.
  void StopWatching();

  void DoWithLockedMutex(const std::function<void()>& function) {
    std::lock_guard lock(_mutex);
    function();
  }
  // Caller holds the helper's mutex (DoWithLockedMutex).
  void MutexLocked_ClearDelegate() {
    Check(_delegateQ);
    _delegateQ = nullptr;
  }

 private:
  static gboolean StaticHandleX11Events(gint fd, GIOCondition condition, gpointer userData) noexcept;
  gboolean MainThread_HandleX11Events();

  std::mutex _mutex;
  DisplayManagerHelperDelegate* _delegateQ;  // guarded by _mutex
  std::shared_ptr<X11Connection> _eventConnectionQ;
  GSource* _sourceQ = nullptr;
};

void DisplayManagerHelper::StartWatching(const char* x11DisplayNameQ) {
  GMainContext* mainContextQ = GetMainQueueContextQ();
  if (!mainContextQ) {
    DebugLog("Tamsel::DisplayManagerHelper::StartWatching: No main queue: display changes go unnoticed");
    return;
  }
  _eventConnectionQ = OpenX11ConnectionSpQ(x11DisplayNameQ);
  if (!_eventConnectionQ) return;
  if (!SelectX11ScreenChangeEvents(*_eventConnectionQ)) {
    DebugLog("Tamsel::DisplayManagerHelper::StartWatching: The X server reports no screen changes");
    _eventConnectionQ.reset();
    return;
  }
  xcb_flush(_eventConnectionQ->Get());
  _sourceQ = g_unix_fd_source_new(xcb_get_file_descriptor(_eventConnectionQ->Get()),
                                  static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_name(_sourceQ, "Tamsel display changes");
  // The source shares the helper for as long as GLib keeps its callback, which outlasts a dispatch
  // that runs while the source is destroyed.
  g_source_set_callback(
      _sourceQ, G_SOURCE_FUNC(&DisplayManagerHelper::StaticHandleX11Events),
      new std::shared_ptr<DisplayManagerHelper>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<DisplayManagerHelper>*>(data); });
  g_source_attach(_sourceQ, mainContextQ);
}

void DisplayManagerHelper::StopWatching() {
  // Drops the source's share of the helper (at once, or once a running dispatch returns).
  if (_sourceQ) g_source_destroy(_sourceQ);
}

gboolean DisplayManagerHelper::StaticHandleX11Events(gint, GIOCondition, gpointer userData) noexcept {
  return (*static_cast<std::shared_ptr<DisplayManagerHelper>*>(userData))->MainThread_HandleX11Events();
}

gboolean DisplayManagerHelper::MainThread_HandleX11Events() {
  xcb_connection_t* connection = _eventConnectionQ->Get();
  bool mayHaveChanged = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
    mayHaveChanged = mayHaveChanged || IsX11ScreenChangeEvent(*_eventConnectionQ, *event);
    std::free(event);
  }
  bool isBroken = _eventConnectionQ->HasError();
  if (isBroken) {
    DebugLog("Tamsel::DisplayManagerHelper::MainThread_HandleX11Events: The X connection broke: "
             "display changes go unnoticed from now on");
    // The displays are gone with it; the manager finds that out.
    mayHaveChanged = true;
  }
  if (mayHaveChanged) {
    std::lock_guard lock(_mutex);
    if (_delegateQ) _delegateQ->HandleScreensChanged();
  }
  return isBroken ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

class DisplayManagerImp : public virtual DisplayManager, public virtual DisplayManagerHelperDelegate {
 public:
  DisplayManagerImp(DisplayManagerDelegate* delegate, const char* x11DisplayNameQ);
  ~DisplayManagerImp() override;

  // DisplayManager
  bool FillDisplays(std::vector<Display>* displaysPtr) override;

  // DisplayManagerHelperDelegate
  void HandleScreensChanged() override;

 private:
  // One display per active screen, in the desktop's order; none when the screens cannot be read.
  static std::optional<std::vector<Display>> MakeDisplaysQ(
      const std::shared_ptr<X11Connection>& connectionQ);
  static void AddDisplay(std::vector<Display>* displays, const std::shared_ptr<NativeScreen>& screen);

  DisplayManagerDelegate* _delegate;  // guarded by _mutex; cleared by the destructor
  std::vector<Display> _displays;     // guarded by _mutex
  bool _isDisplayListRead = false;    // guarded by _mutex
  // The connection on which the screens are listed and their geometry is asked (any thread).
  std::shared_ptr<X11Connection> _connectionQ;
  std::shared_ptr<DisplayManagerHelper> _helperSp;
  RecursiveSharedMutex _mutex;
};

DisplayManagerImp::DisplayManagerImp(DisplayManagerDelegate* delegate, const char* x11DisplayNameQ)
    : _delegate(delegate), _connectionQ(OpenX11ConnectionSpQ(x11DisplayNameQ)) {
  Check(delegate);
  std::optional<std::vector<Display>> displaysQ = MakeDisplaysQ(_connectionQ);
  _isDisplayListRead = displaysQ.has_value();
  if (displaysQ) _displays = std::move(*displaysQ);
  if (!_connectionQ) return;
  _helperSp = std::make_shared<DisplayManagerHelper>(this);
  _helperSp->StartWatching(x11DisplayNameQ);
}

DisplayManagerImp::~DisplayManagerImp() {
  if (!_helperSp) return;
  // Under the helper's mutex no change is being handled, and none reaches us afterwards.
  _helperSp->DoWithLockedMutex([this] {
    std::unique_lock lock(_mutex);
    _helperSp->MutexLocked_ClearDelegate();
    _delegate = nullptr;
  });
  _helperSp->StopWatching();
}

bool DisplayManagerImp::FillDisplays(std::vector<Display>* displaysPtr) {
  Check(displaysPtr);
  std::shared_lock lock(_mutex);
  *displaysPtr = _displays;
  return _isDisplayListRead;
}

void DisplayManagerImp::HandleScreensChanged() {
  std::shared_lock sharedLock(_mutex);
  if (!_delegate) return;
  DisplayManagerDelegate* delegate = _delegate;
  std::optional<std::vector<Display>> displaysQ = MakeDisplaysQ(_connectionQ);
  // Order counts: two displays that trade places are a change.
  bool isSame = displaysQ.has_value() == _isDisplayListRead &&
                displaysQ.value_or(std::vector<Display>{}) == _displays;
  if (isSame) return;
  // Readers may copy the list meanwhile: it is swapped only under the exclusive side, which a
  // reader may take only as the sole reader.
  sharedLock.unlock();
  {
    std::unique_lock lock(_mutex);
    _isDisplayListRead = displaysQ.has_value();
    _displays = std::move(displaysQ).value_or(std::vector<Display>{});
  }
  // The caller's helper mutex keeps the destructor from clearing the delegate meanwhile.
  delegate->DisplayManager_HandleDisplaysChanged();
}

std::optional<std::vector<Display>> DisplayManagerImp::MakeDisplaysQ(
    const std::shared_ptr<X11Connection>& connectionQ) {
  if (!connectionQ) return std::nullopt;
  auto screensQ = ListNativeScreenSpsQ(connectionQ);
  if (!screensQ) {
    DebugLog("Tamsel::DisplayManagerImp::MakeDisplaysQ: The X server's screens cannot be listed");
    return std::nullopt;
  }
  std::vector<Display> displays;
  for (const std::shared_ptr<NativeScreen>& screen : *screensQ) AddDisplay(&displays, screen);
  return displays;
}

void DisplayManagerImp::AddDisplay(std::vector<Display>* displays,
                                   const std::shared_ptr<NativeScreen>& screen) {
  displays->emplace_back(screen.get());
}

}  // namespace

std::unique_ptr<DisplayManager> CreateDisplayManagerUp(DisplayManagerDelegate* delegate,
                                                       const char* x11DisplayNameQ) {
  return std::make_unique<DisplayManagerImp>(delegate, x11DisplayNameQ);
}

}  // namespace Tamsel
