#include "06-Common/AppFocusWatcher.h"

#include <glib-unix.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MainQueue.h"
#include "01-Base1/XcbReply-Linux.h"

namespace Tamsel {

// Watches the root window's active-window property over a connection of its own to the X server.
// Lives on the main queue: made there, its connection is read there (a source on the main queue's
// context), and it is released there.
class TamselAppFocusWatcher {
 public:
  explicit TamselAppFocusWatcher(std::string displayNameQe) : _displayNameQe(std::move(displayNameQe)) {}
  ~TamselAppFocusWatcher();
  TamselAppFocusWatcher(const TamselAppFocusWatcher&) = delete;
  TamselAppFocusWatcher& operator=(const TamselAppFocusWatcher&) = delete;

  // Any thread. Once it has returned with null, no report runs or follows.
  void SetDelegateQ(AppFocusWatcherDelegate* delegateQ);
  bool IsAppActive() const { return _isActive.load(); }
  void MainQueue_Start();

 private:
  static gboolean StaticHandleConnectionReadable(gint, GIOCondition, gpointer userData) noexcept;

  bool MainQueue_Connect();
  xcb_atom_t MainQueue_InternAtom(const char* name);
  std::optional<uint32_t> MainQueue_ReadWindowProperty32(xcb_window_t window, xcb_atom_t property,
                                                          xcb_atom_t type);
  bool MainQueue_ReadIsActive();
  // Takes the events that have arrived; whether one of them changed the active window.
  bool MainQueue_TakeEvents(bool readConnection);
  bool MainQueue_HandleConnectionReadable();
  void MainQueue_UpdateIsActive();
  void MainQueue_ReleaseConnection();

  const std::string _displayNameQe;

  // Held while a report runs, so that clearing the delegate waits for it.
  std::mutex _delegateMutex;
  AppFocusWatcherDelegate* _delegateQ = nullptr;
  // Written on the main queue, read anywhere.
  std::atomic<bool> _isActive{false};

  // Main queue only.
  xcb_connection_t* _connectionQ = nullptr;
  xcb_window_t _root = XCB_WINDOW_NONE;
  xcb_atom_t _activeWindowAtom = XCB_ATOM_NONE;
  xcb_atom_t _wmPidAtom = XCB_ATOM_NONE;
  GSource* _sourceQ = nullptr;
};

TamselAppFocusWatcher::~TamselAppFocusWatcher() { MainQueue_ReleaseConnection(); }

void TamselAppFocusWatcher::SetDelegateQ(AppFocusWatcherDelegate* delegateQ) {
  std::lock_guard lock(_delegateMutex);
  _delegateQ = delegateQ;
}

void TamselAppFocusWatcher::MainQueue_Start() {
  if (!MainQueue_Connect()) {
    MainQueue_ReleaseConnection();
    return;
  }
  // The state at the start is not a change: it is kept, not reported.
  _isActive = MainQueue_ReadIsActive();
  _sourceQ = g_unix_fd_source_new(xcb_get_file_descriptor(_connectionQ),
                                  static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_callback(_sourceQ, G_SOURCE_FUNC(&TamselAppFocusWatcher::StaticHandleConnectionReadable),
                        this, nullptr);
  g_source_attach(_sourceQ, GetMainQueueContextQ());
  // Events read while the state was being read are waiting in the connection's queue.
  if (MainQueue_TakeEvents(false)) MainQueue_UpdateIsActive();
}

bool TamselAppFocusWatcher::MainQueue_Connect() {
  int screenNumber = 0;
  _connectionQ = xcb_connect(_displayNameQe.empty() ? nullptr : _displayNameQe.c_str(), &screenNumber);
  if (xcb_connection_has_error(_connectionQ)) {
    DebugLog("Tamsel::TamselAppFocusWatcher::MainQueue_Connect: no display, application focus is not watched");
    return false;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(_connectionQ));
  for (int index = 0; index < screenNumber && screens.rem > 0; ++index) xcb_screen_next(&screens);
  if (screens.rem == 0) return false;
  _root = screens.data->root;
  _activeWindowAtom = MainQueue_InternAtom("_NET_ACTIVE_WINDOW");
  _wmPidAtom = MainQueue_InternAtom("_NET_WM_PID");
  if (_activeWindowAtom == XCB_ATOM_NONE || _wmPidAtom == XCB_ATOM_NONE) return false;
  // Other clients' event masks on the root window are their own; this one is ours alone.
  const uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(_connectionQ, _root, XCB_CW_EVENT_MASK, &eventMask);
  return xcb_flush(_connectionQ) > 0;
}

xcb_atom_t TamselAppFocusWatcher::MainQueue_InternAtom(const char* name) {
  xcb_intern_atom_cookie_t cookie = xcb_intern_atom(_connectionQ, 0, std::strlen(name), name);
  XcbReplyUp<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(_connectionQ, cookie, nullptr));
  if (!reply) return XCB_ATOM_NONE;
  return reply->atom;
}

std::optional<uint32_t> TamselAppFocusWatcher::MainQueue_ReadWindowProperty32(xcb_window_t window,
                                                                                xcb_atom_t property,
                                                                                xcb_atom_t type) {
  xcb_get_property_cookie_t cookie = xcb_get_property(_connectionQ, 0, window, property, type, 0, 1);
  xcb_generic_error_t* error = nullptr;
  XcbReplyUp<xcb_get_property_reply_t> reply(xcb_get_property_reply(_connectionQ, cookie, &error));
  // A window that went away in the meantime is an error here, never the end of the process.
  XcbReplyUp<xcb_generic_error_t> errorQ(error);
  if (!reply || reply->type != type || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
    return std::nullopt;
  }
  return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

bool TamselAppFocusWatcher::MainQueue_ReadIsActive() {
  std::optional<uint32_t> activeWindowQ = MainQueue_ReadWindowProperty32(_root, _activeWindowAtom, XCB_ATOM_WINDOW);
  if (!activeWindowQ || *activeWindowQ == XCB_WINDOW_NONE) return false;
  std::optional<uint32_t> pidQ = MainQueue_ReadWindowProperty32(*activeWindowQ, _wmPidAtom, XCB_ATOM_CARDINAL);
  return pidQ && *pidQ == static_cast<uint32_t>(::getpid());
}

bool TamselAppFocusWatcher::MainQueue_TakeEvents(bool readConnection) {
  bool activeWindowChanged = false;
  for (;;) {
    XcbReplyUp<xcb_generic_event_t> event(readConnection ? xcb_poll_for_event(_connectionQ)
                                                    : xcb_poll_for_queued_event(_connectionQ));
    if (!event) return activeWindowChanged;
    // Errors (response type 0) are answers to requests whose replies were already taken.
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    if (notify->window == _root && notify->atom == _activeWindowAtom) activeWindowChanged = true;
  }
}

gboolean TamselAppFocusWatcher::StaticHandleConnectionReadable(gint, GIOCondition, gpointer userData) noexcept {
  auto* self = static_cast<TamselAppFocusWatcher*>(userData);
  if (!self->MainQueue_HandleConnectionReadable()) return G_SOURCE_REMOVE;
  return G_SOURCE_CONTINUE;
}

bool TamselAppFocusWatcher::MainQueue_HandleConnectionReadable() {
  if (MainQueue_TakeEvents(true)) MainQueue_UpdateIsActive();
  if (xcb_connection_has_error(_connectionQ)) {
    DebugLog("Tamsel::TamselAppFocusWatcher::MainQueue_HandleConnectionReadable: the display connection "
             "ended, application focus is no longer watched");
    MainQueue_ReleaseConnection();
    return false;
  }
  return true;
}

void TamselAppFocusWatcher::MainQueue_UpdateIsActive() {
  bool isActive = MainQueue_ReadIsActive();
  // The property may have changed again while it was being read: read until no change is waiting.
  while (MainQueue_TakeEvents(false)) isActive = MainQueue_ReadIsActive();
  if (isActive == _isActive.exchange(isActive)) return;
  std::lock_guard lock(_delegateMutex);
  if (_delegateQ) _delegateQ->AppFocusWatcher_HandleAppActiveChanged(isActive);
}

void TamselAppFocusWatcher::MainQueue_ReleaseConnection() {
  if (_sourceQ) {
    g_source_destroy(_sourceQ);
    g_source_unref(_sourceQ);
    _sourceQ = nullptr;
  }
  if (_connectionQ) {
    xcb_disconnect(_connectionQ);
    _connectionQ = nullptr;
  }
}

class AppFocusWatcherImp : public virtual AppFocusWatcher {
 public:
  AppFocusWatcherImp(AppFocusWatcherDelegate* delegate, std::string displayNameQe);
  ~AppFocusWatcherImp() override;

  bool IsAppActive() override { return _observer->IsAppActive(); }

 private:
  std::shared_ptr<TamselAppFocusWatcher> _observer;
};

AppFocusWatcherImp::AppFocusWatcherImp(AppFocusWatcherDelegate* delegate, std::string displayNameQe)
    : _observer(std::make_shared<TamselAppFocusWatcher>(std::move(displayNameQe))) {
  Check(delegate != nullptr);
  _observer->SetDelegateQ(delegate);
  PostToMainQueue([observer = _observer] { observer->MainQueue_Start(); });
}

AppFocusWatcherImp::~AppFocusWatcherImp() {
  _observer->SetDelegateQ(nullptr);
  // The connection belongs to the main queue; it goes there, after anything already queued.
  PostToMainQueue([observer = std::move(_observer)]() mutable { observer.reset(); });
}

std::unique_ptr<AppFocusWatcher> CreateAppFocusWatcherUp(AppFocusWatcherDelegate* delegate) {
  return std::make_unique<AppFocusWatcherImp>(delegate, std::string());
}

std::unique_ptr<AppFocusWatcher> CreateAppFocusWatcherUp(AppFocusWatcherDelegate* delegate,
                                                         const std::string& displayName) {
  return std::make_unique<AppFocusWatcherImp>(delegate, displayName);
}

}  // namespace Tamsel
