// Screen capture's window system on X11: the service thread, the content listing, our own windows
// and their watching.
#include "06-Common/GuiStreamerX11-Linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MainQueue.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "01-Base1/XcbReply-Linux.h"
#include "01-Base1/ThreadWork.h"
#include "04-Monitors/Display-Avid-Linux.h"

namespace Tamsel::GuiStreamer {

namespace {

// Structure events report moves, resizes, mapping and destruction; property events report changes
// such as the hidden state. A kind added here is ignored until GetEventWindowQ knows it as well.
constexpr uint32_t kWatchedWindowEventMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

// The window id an event is about, for the events we ask for on watched windows.
std::optional<uint32_t> GetEventWindowQ(const xcb_generic_event_t& event) {
  // The top bit marks events sent by another client, as window managers do for moves. It is masked
  // off so that these are treated like the server's own. Errors have type 0 and end in the default
  // case.
  switch (event.response_type & 0x7F) {
    case XCB_CONFIGURE_NOTIFY:
      return reinterpret_cast<const xcb_configure_notify_event_t&>(event).window;
    case XCB_DESTROY_NOTIFY:
      return reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
    case XCB_MAP_NOTIFY:
      return reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
    case XCB_UNMAP_NOTIFY:
      return reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window;
    case XCB_PROPERTY_NOTIFY:
      return reinterpret_cast<const xcb_property_notify_event_t&>(event).window;
    default:
      return std::nullopt;
  }
}

// The observer is locked only when the job runs on the main queue, so one that died in the
// meantime is skipped. The window is held strongly and survives until then.
void PostResized(const std::weak_ptr<NativeWindowObserver>& observer, const NativeWindowSp& window) {
  PostToMainQueue([observer, window] {
    if (auto observerSp = observer.lock()) observerSp->NativeWindow_HandleResized(window);
  });
}

// The screen travels with the job, so the observer is told the one that caused this notice even if
// the window has moved on since.
void PostChangedScreen(const std::weak_ptr<NativeWindowObserver>& observer, const NativeWindowSp& window,
                       const NativeScreenSp& screenQ) {
  PostToMainQueue([observer, window, screenQ] {
    if (auto observerSp = observer.lock()) observerSp->NativeWindow_HandleChangedScreen(window, screenQ);
  });
}

// Reading and writing lock separately, so a write in between would be lost: states may be changed
// on the service thread only. The frame and screen keep their last known values.
void MarkGone(X11Window& window) {
  X11WindowState state = window.GetState();
  state.isGone = true;
  state.isViewable = false;
  window.SetState(state);
}

// Screens are compared by this id because _screens is replaced as a whole on a new listing, which
// makes pointers useless for telling whether the monitor changed.
std::string GetDisplayUid(const NativeScreenSp& screenQ) { return MakeDisplayUidFromNativeScreenQVp(screenQ.get()); }

}  // namespace

NativeCaptureSystemSp CreateX11NativeCaptureSystemSp() { return std::make_shared<X11CaptureSystem>(); }

// All three flags are read under one lock, so the answer never mixes an old state with a new one.
bool X11Window::IsVisible() const {
  std::lock_guard lock(_mutex);
  return _state.isViewable && !_state.isHidden && !_state.isGone;
}

bool X11Window::IsGone() const {
  std::lock_guard lock(_mutex);
  return _state.isGone;
}

NativeRect X11Window::GetFrame() const {
  std::lock_guard lock(_mutex);
  return _state.frame;
}

NativeScreenSp X11Window::GetScreenQ() const {
  std::lock_guard lock(_mutex);
  return _state.screenQ;
}

X11WindowState X11Window::GetState() const {
  std::lock_guard lock(_mutex);
  return _state;
}

void X11Window::SetState(const X11WindowState& state) {
  std::lock_guard lock(_mutex);
  _state = state;
}

// The descriptor is non-blocking because the service loop reads it after every wake-up, also when
// only the X connection had something to say.
X11CaptureSystem::X11CaptureSystem() : _wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  Check(_wakeFd >= 0);
  // Started last, since the thread uses the members and the wake descriptor at once.
  _serviceThread = std::thread([this] { RunServiceThread(); });
}

X11CaptureSystem::~X11CaptureSystem() {
  Shutdown();
  ::close(_wakeFd);
}

// The flag is set under the same mutex that Post checks, so no job is queued after this point. A
// second call returns at once, without waiting for the first to finish.
void X11CaptureSystem::Shutdown() {
  std::vector<std::weak_ptr<X11WindowStream>> streams;
  {
    std::lock_guard lock(_mutex);
    if (_isShutDown) return;
    _isShutDown = true;
    streams.swap(_streams);
  }
  // A thread can't join itself, so jobs and completions running on the service thread must not
  // call this.
  Check(std::this_thread::get_id() != _serviceThread.get_id());
  uint64_t one = 1;
  (void)!::write(_wakeFd, &one, sizeof one);
  // Both kinds of thread are joined without holding the mutex, since the service thread needs it
  // to see the flag and leave its loop.
  _serviceThread.join();
  for (const auto& stream : streams) {
    if (auto streamSp = stream.lock()) streamSp->JoinCaptureThread();
  }
  // Jobs posted meanwhile are dropped, outside the mutex: dropping one may release a stream.
  std::deque<std::function<void()>> droppedJobs;
  {
    std::lock_guard lock(_mutex);
    droppedJobs.swap(_jobs);
    _ownWindows.clear();
  }
}

// Jobs run on the service thread in the order posted. The job is queued before the wake-up is
// written, so a woken thread finds it.
void X11CaptureSystem::Post(std::function<void()> job) {
  {
    std::lock_guard lock(_mutex);
    if (_isShutDown) return;
    _jobs.push_back(std::move(job));
  }
  uint64_t one = 1;
  (void)!::write(_wakeFd, &one, sizeof one);
}

// The completion runs on the service thread. After Shutdown the job is dropped and the completion
// is not called.
void X11CaptureSystem::GetShareableContent(ContentCompletion completion) {
  Post([this, completion = std::move(completion)] { ServiceThread_ListContent(completion); });
}

// Knows the windows of the latest listing that belong to this process; before the first listing it
// returns null for any id.
NativeWindowSp X11CaptureSystem::FindOwnWindowQ(uint32_t windowId) {
  std::lock_guard lock(_mutex);
  auto it = _ownWindows.find(windowId);
  return it == _ownWindows.end() ? nullptr : it->second;
}

void X11CaptureSystem::StartListeningToWindowChanges(const NativeWindowSp& window,
                                                     std::weak_ptr<NativeWindowObserver> observer) {
  // Only windows this system handed out can be watched.
  auto x11Window = std::dynamic_pointer_cast<X11Window>(window);
  Check(x11Window);
  Post([this, x11Window, observer = std::move(observer)] { ServiceThread_Watch(x11Window, observer); });
}

void X11CaptureSystem::StopListeningToWindowChanges(const NativeWindowSp& window) {
  Check(window);
  // Only the id is captured, so a pending job doesn't keep the window alive.
  Post([this, windowId = window->GetWindowId()] { ServiceThread_Unwatch(windowId); });
}

NativeStreamSp X11CaptureSystem::CreateStream(const NativeContentFilter& filter, const NativeStreamConfig& config,
                                              std::weak_ptr<NativeStreamDelegate> delegate) {
  // The stream gets a weak reference to this system, which must therefore itself be owned by a
  // shared_ptr.
  auto stream = std::make_shared<X11WindowStream>(weak_from_this(), filter, config, std::move(delegate));
  std::lock_guard lock(_mutex);
  if (!_isShutDown) {
    // The list holds weak references just for joining at shutdown; expired ones are removed here
    // so that it doesn't grow with every stream made.
    std::erase_if(_streams, [](const std::weak_ptr<X11WindowStream>& other) { return other.expired(); });
    _streams.push_back(stream);
  }
  return stream;
}

void X11CaptureSystem::RunServiceThread() {
  SetThreadName("Tamsel:GuiStreamer:X11");
  for (;;) {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(_mutex);
      if (_isShutDown) break;
      // The jobs are taken out in one go and run without the mutex, so a job may call Post itself;
      // that one runs in the next round.
      jobs.swap(_jobs);
    }
    for (auto& job : jobs) {
      RunThreadWork("Tamsel::GuiStreamer::X11CaptureSystem::RunServiceThread", job);
      // Dropped here, on this thread, before the next job runs.
      job = nullptr;
    }
    if (_connectionQ) {
      // The queue is drained right before waiting because xcb may already have read events from
      // the socket while it waited for a reply. Polling the socket would not report those.
      while (XcbReplyUp<xcb_generic_event_t> event{xcb_poll_for_event(_connectionQ->Get())}) {
        RunThreadWork("Tamsel::GuiStreamer::X11CaptureSystem::RunServiceThread",
                      [&] { ServiceThread_HandleEvent(*event); });
      }
      if (_connectionQ->HasError()) ServiceThread_DropBrokenConnection();
    }

    // poll ignores a negative descriptor, so without a connection only the wake-up counts.
    pollfd descriptors[2] = {{_wakeFd, POLLIN, 0},
                             {_connectionQ ? xcb_get_file_descriptor(_connectionQ->Get()) : -1, POLLIN, 0}};
    {
      std::lock_guard lock(_mutex);
      if (_isShutDown) break;
      // Catches jobs posted while events were handled. One posted after this check leaves the wake
      // descriptor readable, so poll returns at once.
      if (!_jobs.empty()) continue;
    }
    if (::poll(descriptors, 2, -1) < 0 && errno != EINTR) break;
    // Reading resets the counter, so several posts collapse into one wake-up; the swap above takes
    // all their jobs together.
    uint64_t count = 0;
    (void)!::read(_wakeFd, &count, sizeof count);
  }
  _watches.clear();
  _screens.clear();
  _connectionQ = nullptr;
}

// Opens the connection on first use and again after it was dropped. If opening fails nothing is
// stored, so the next call tries again. Atoms are interned anew for each connection.
X11Connection* X11CaptureSystem::ServiceThread_ConnectionQ() {
  if (_connectionQ) return _connectionQ.get();
  _connectionQ = OpenX11ConnectionSpQ(nullptr);
  if (!_connectionQ) return nullptr;
  _atoms = InternX11Atoms(_connectionQ->Get());
  // Displays that come, go or change are seen through these.
  _hasScreenChangeEvents = SelectX11ScreenChangeEvents(*_connectionQ);
  _screens = ListNativeScreenSpsQ(_connectionQ).value_or(std::vector<NativeScreenSp>{});
  return _connectionQ.get();
}

void X11CaptureSystem::ServiceThread_DropBrokenConnection() {
  DebugLog("Tamsel::GuiStreamer::X11CaptureSystem::ServiceThread_DropBrokenConnection: the X display connection broke");
  // Watched windows cannot be followed any more; the next listing finds them anew.
  _watches.clear();
  _screens.clear();
  _connectionQ = nullptr;
}

void X11CaptureSystem::ServiceThread_ListContent(const ContentCompletion& completion) {
  if (!ServiceThread_ConnectionQ()) {
    completion(nullptr, NativeError{"Could not open the X display", /*isDisplayUnreachable=*/true});
    return;
  }
  auto content = std::make_shared<NativeShareableContent>(ListShareableContent(_connectionQ, _atoms));
  // Checked before the listing is used, since a connection that broke halfway may have left it
  // incomplete.
  if (_connectionQ->HasError()) {
    ServiceThread_DropBrokenConnection();
    completion(nullptr, NativeError{"The connection to the X display broke"});
    return;
  }
  // The screens must be replaced first, because the next step looks up each window's screen in
  // them. Both come before the completion, so FindOwnWindowQ already knows the listed windows when
  // it runs.
  _screens = content->displays;
  ServiceThread_RememberOwnWindows(*content);
  completion(std::move(content), std::nullopt);
}

void X11CaptureSystem::ServiceThread_RememberOwnWindows(const NativeShareableContent& content) {
  // Declared before the lock, so it is destroyed after the mutex is released. After the swap it
  // holds the old map, and windows no longer listed are let go there.
  std::map<uint32_t, std::shared_ptr<X11Window>> ownWindows;
  std::lock_guard lock(_mutex);
  for (const NativeWindowInfo& info : content.windows) {
    // An empty owner compares unequal to any process id, so windows of unknown owner are skipped
    // too.
    if (info.owningProcessIdQ != ::getpid()) continue;
    X11WindowState state{info.frame, true, !info.isActive, false, FindScreenOfFrame(_screens, info.frame)};
    // The same window keeps its object, which may be watched already.
    auto previous = _ownWindows.find(info.windowId);
    if (previous != _ownWindows.end()) {
      previous->second->SetState(state);
      ownWindows.insert(*previous);
    } else {
      ownWindows.emplace(info.windowId, std::make_shared<X11Window>(info.windowId, state));
    }
  }
  _ownWindows.swap(ownWindows);
}

void X11CaptureSystem::ServiceThread_Watch(const std::shared_ptr<X11Window>& window,
                                           std::weak_ptr<NativeWindowObserver> observer) {
  X11Connection* connection = ServiceThread_ConnectionQ();
  if (!connection) return;
  uint32_t windowId = window->GetWindowId();
  // There is one watch per window: watching the same window again replaces its observer.
  Watch& watch = _watches[windowId];
  watch.window = window;
  watch.observer = std::move(observer);
  // Events are selected before the state is queried, so a change falls either into the query or
  // into an event. The checked call waits for the server and takes any error here, keeping it out
  // of the event queue.
  XcbReplyUp<xcb_generic_error_t> error(xcb_request_check(
      connection->Get(), xcb_change_window_attributes_checked(connection->Get(), windowId, XCB_CW_EVENT_MASK,
                                                              &kWatchedWindowEventMask)));
  // Whatever changed between the listing and now is caught up with here; a window destroyed
  // meanwhile is marked gone.
  ServiceThread_RefreshWatchedWindow(watch);
}

void X11CaptureSystem::ServiceThread_Unwatch(uint32_t windowId) {
  // The watch is removed first, so events still on their way find none and are ignored.
  if (_watches.erase(windowId) == 0 || !_connectionQ) return;
  // Errors (the window is gone) go to the event queue and are dropped there.
  const uint32_t noEvents = XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(_connectionQ->Get(), windowId, XCB_CW_EVENT_MASK, &noEvents);
  xcb_flush(_connectionQ->Get());
}

void X11CaptureSystem::ServiceThread_MarkWindowGone(uint32_t windowId) {
  std::shared_ptr<X11Window> window;
  {
    std::lock_guard lock(_mutex);
    auto it = _ownWindows.find(windowId);
    if (it != _ownWindows.end()) window = it->second;
  }
  // The system's mutex is released by now; MarkGone takes the window's own.
  if (window) MarkGone(*window);
}

void X11CaptureSystem::ServiceThread_HandleEvent(const xcb_generic_event_t& event) {
  if (_hasScreenChangeEvents && IsX11ScreenChangeEvent(*_connectionQ, event)) {
    ServiceThread_RefreshScreens();
    return;
  }
  uint8_t type = event.response_type & 0x7F;
  std::optional<uint32_t> windowIdQ = GetEventWindowQ(event);
  if (!windowIdQ) return;  // errors of requests whose replies nobody waits for, and the like
  auto watch = _watches.find(*windowIdQ);
  if (watch == _watches.end()) return;
  if (type == XCB_DESTROY_NOTIFY) {
    MarkGone(*watch->second.window);
    return;
  }
  // Whatever the event said, the whole state is asked for again, so a burst of events still ends
  // with the current state.
  ServiceThread_RefreshWatchedWindow(watch->second);
}

void X11CaptureSystem::ServiceThread_RefreshWatchedWindow(Watch& watch) {
  // Taken before the new state is stored, since both comparisons below need the old one.
  X11WindowState previous = watch.window->GetState();
  X11WindowState state = QueryWindowState(*_connectionQ, _atoms, watch.window->GetWindowId());
  if (_connectionQ->HasError()) return;  // the loop drops the connection
  if (state.isGone) {
    MarkGone(*watch.window);
    return;
  }
  state.screenQ = FindScreenOfFrame(_screens, state.frame);
  // Stored before anything is posted, so an observer that asks the window gets this state or a
  // newer one.
  watch.window->SetState(state);
  // Only the size counts. A window dragged from 0,0 to 50,50 posts nothing here, but a move onto
  // another monitor posts a changed screen below.
  if (state.frame.width != previous.frame.width || state.frame.height != previous.frame.height) {
    PostResized(watch.observer, watch.window);
  }
  if (GetDisplayUid(state.screenQ) != GetDisplayUid(previous.screenQ)) {
    PostChangedScreen(watch.observer, watch.window, state.screenQ);
  }
}

// Monitors changed while windows may have stayed put, so the stored frames are matched against the
// new screens without asking the server about each window.
void X11CaptureSystem::ServiceThread_RefreshScreens() {
  _screens = ListNativeScreenSpsQ(_connectionQ).value_or(std::vector<NativeScreenSp>{});
  for (auto& [windowId, watch] : _watches) {
    X11WindowState state = watch.window->GetState();
    if (state.isGone) continue;
    NativeScreenSp screenQ = FindScreenOfFrame(_screens, state.frame);
    if (GetDisplayUid(screenQ) == GetDisplayUid(state.screenQ)) continue;
    state.screenQ = screenQ;
    watch.window->SetState(state);
    PostChangedScreen(watch.observer, watch.window, screenQ);
  }
}

}  // namespace Tamsel::GuiStreamer
