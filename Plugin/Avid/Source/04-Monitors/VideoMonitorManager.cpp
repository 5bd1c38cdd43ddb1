#include "04-Monitors/VideoMonitorManager.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "01-Base1/Check.h"
#include "Settings/Config.h"

namespace Tamsel {
namespace {

std::optional<Display> FindDisplayQ(const std::vector<Display>& displays, const std::string& uid) {
  auto found = std::find_if(displays.begin(), displays.end(),
                            [&](const Display& display) { return display.GetUid() == uid; });
  if (found == displays.end()) return std::nullopt;
  return *found;
}

std::optional<Display> FirstDisplayQ(const std::vector<Display>& displays) {
  if (displays.empty()) return std::nullopt;
  return displays.front();
}

// A uid that names no listed display becomes "-"; with no list nothing can be judged.
std::string RepairUid(const std::vector<Display>& displays, const std::string& uid) {
  if (displays.empty()) return uid;
  return FixDisplayUid(displays, uid).value_or(uid);
}

class VideoMonitorManagerImp : public virtual VideoMonitorManager,
                               public virtual VideoMonitorWindowDelegate {
 public:
  VideoMonitorManagerImp(VideoMonitorManagerDelegate* delegate,
                         const VideoMonitorWindowFactory& createWindow);
  ~VideoMonitorManagerImp() override;

  // VideoMonitorManager
  VideoMonitorWindowHandle GetWindowHandle() override { return _window->GetHandle(); }
  void HandlePluginEnabledFlagPotentiallyChanged(bool pluginEnabled) override;
  void SetDisplays(std::vector<Display> displays) override;
  void HandleHostWindowDisplayUidPotentiallyChanged(const std::string& uid) override;
  void SetConfigDisplayUid(const std::string& uid) override;
  void SetConfigWindowFrameQe(const std::string& frameText) override;

  // VideoMonitorWindowDelegate
  void VideoMonitorWindow_HandleTargetQChanged(const std::optional<VideoMonitorTarget>& targetQ) override;
  void VideoMonitorWindow_HandleNewTargetQApplicationCompleted(
      const std::optional<VideoMonitorTarget>& targetQ) override;
  void VideoMonitorWindow_UpdateConfigVideoMonitorWindowFrameQe(std::string frameText) override;

 private:
  void MutexLocked_UpdateTargetQ();
  void ReportShownTargetQ(const std::optional<VideoMonitorTarget>& targetQ, bool isHiddenTheUsersChoice);

  // Lock order: the hub's instance mutex, this mutex, the window's locks. Reports to the delegate
  // are made without it.
  std::recursive_mutex _mutex;
  VideoMonitorManagerDelegate* _delegate;  // cleared by the destructor
  std::unique_ptr<VideoMonitorWindow> _window;
  bool _pluginEnabled = false;
  std::vector<Display> _displays;
  std::string _hostWindowDisplayUid = Get_Config_VideoMonitorDisplayUid_None();
  std::string _configDisplayUid = Get_Config_VideoMonitorDisplayUid_None();
  std::string _configWindowFrameQe;
  // Whether the window's last report named a target: the next engaged one is an appearance.
  bool _targetPresent = false;
};

VideoMonitorManagerImp::VideoMonitorManagerImp(VideoMonitorManagerDelegate* delegate,
                                               const VideoMonitorWindowFactory& createWindow)
    : _delegate(delegate) {
  Check(delegate);
  // The window stays hidden until the first update gives it a target.
  _window = createWindow ? createWindow(this) : CreateVideoMonitorWindowUp(this);
  Check(_window);
}

VideoMonitorManagerImp::~VideoMonitorManagerImp() {
  // Cuts the window's reports off and waits for one in flight; none reaches the hub afterwards.
  _window.reset();
  std::lock_guard lock(_mutex);
  _delegate = nullptr;
}

void VideoMonitorManagerImp::HandlePluginEnabledFlagPotentiallyChanged(bool pluginEnabled) {
  std::lock_guard lock(_mutex);
  if (pluginEnabled == _pluginEnabled) return;
  _pluginEnabled = pluginEnabled;
  MutexLocked_UpdateTargetQ();
}

void VideoMonitorManagerImp::SetDisplays(std::vector<Display> displays) {
  std::lock_guard lock(_mutex);
  _displays = std::move(displays);
  MutexLocked_UpdateTargetQ();
}

void VideoMonitorManagerImp::HandleHostWindowDisplayUidPotentiallyChanged(const std::string& uid) {
  std::lock_guard lock(_mutex);
  if (uid == _hostWindowDisplayUid) return;
  _hostWindowDisplayUid = uid;
  MutexLocked_UpdateTargetQ();
}

void VideoMonitorManagerImp::SetConfigDisplayUid(const std::string& uid) {
  std::lock_guard lock(_mutex);
  _configDisplayUid = uid;
  MutexLocked_UpdateTargetQ();
}

void VideoMonitorManagerImp::SetConfigWindowFrameQe(const std::string& frameText) {
  std::lock_guard lock(_mutex);
  _configWindowFrameQe = frameText;
}

void VideoMonitorManagerImp::MutexLocked_UpdateTargetQ() {
  // The window is asked what it shows, so that the decision compares with what the user sees.
  std::optional<VideoMonitorTarget> shownTargetQ = _window->MakeTargetQ();
  std::string hostUid = RepairUid(_displays, _hostWindowDisplayUid);
  std::string configUid = RepairUid(_displays, _configDisplayUid);
  bool sameDisplay = hostUid == Get_Config_VideoMonitorDisplayUid_None() || configUid == hostUid ||
                     _displays.empty();
  std::optional<VideoMonitorTarget> targetQ = MakeVideoMonitorTargetQ(
      _pluginEnabled, _displays, hostUid, configUid, shownTargetQ, sameDisplay);
  if (!AreVideoMonitorTargetQsEqual(targetQ, shownTargetQ)) {
    _window->SetTargetQ(std::move(targetQ), _configWindowFrameQe);
    return;
  }
  // The configured display is the editor's own, where the monitor is a window: asking again puts
  // the window back onto that display if the user dragged it elsewhere.
  bool namesDisplay = configUid != Get_Config_VideoMonitorDisplayUid_None() &&
                      configUid != Get_Config_VideoMonitorDisplayUid_Window();
  if (namesDisplay && targetQ && !targetQ->fullScreen) {
    _window->SetTargetQ(std::move(targetQ), _configWindowFrameQe);
  }
}

// The user closed the window (the monitor is off), left full screen by hand or moved the monitor.
void VideoMonitorManagerImp::VideoMonitorWindow_HandleTargetQChanged(
    const std::optional<VideoMonitorTarget>& targetQ) {
  ReportShownTargetQ(targetQ, /*isHiddenTheUsersChoice=*/true);
}

// A hide reached here was asked for by this manager, because of its inputs: the editor disabled the
// plug-in's video, the project window or a display went away, or the setting was already off. The
// setting stays as it is, so that the monitor comes back once the inputs allow it.
void VideoMonitorManagerImp::VideoMonitorWindow_HandleNewTargetQApplicationCompleted(
    const std::optional<VideoMonitorTarget>& targetQ) {
  ReportShownTargetQ(targetQ, /*isHiddenTheUsersChoice=*/false);
}

void VideoMonitorManagerImp::ReportShownTargetQ(const std::optional<VideoMonitorTarget>& targetQ,
                                                bool isHiddenTheUsersChoice) {
  VideoMonitorManagerDelegate* delegate = nullptr;
  std::string uid;
  bool appeared = false;
  {
    std::lock_guard lock(_mutex);
    delegate = _delegate;
    uid = Make_ConfigDisplayUid_From_VideoMonitorTargetQ(targetQ);
    appeared = !_targetPresent && targetQ.has_value();
    _targetPresent = targetQ.has_value();
  }
  // The hub takes its own locks and may call SetConfigDisplayUid on this thread.
  if (!delegate) return;
  if (targetQ || isHiddenTheUsersChoice) {
    delegate->VideoMonitorManager_HandleConfigDisplayUidPotentiallyChanged(std::move(uid));
  }
  if (appeared) delegate->VideoMonitorManager_HandleVideoMonitorWindowAppeared();
}

void VideoMonitorManagerImp::VideoMonitorWindow_UpdateConfigVideoMonitorWindowFrameQe(std::string frameText) {
  VideoMonitorManagerDelegate* delegate = nullptr;
  {
    std::lock_guard lock(_mutex);
    delegate = _delegate;
    _configWindowFrameQe = frameText;
  }
  if (delegate) delegate->VideoMonitorManager_UpdateConfigVideoMonitorWindowFrameQe(std::move(frameText));
}

}  // namespace

std::optional<VideoMonitorTarget> MakeVideoMonitorTargetQ(
    bool pluginEnabled, const std::vector<Display>& displays, const std::string& hostUid,
    const std::string& configUid, const std::optional<VideoMonitorTarget>& shownTargetQ,
    bool sameDisplay) {
  if (!pluginEnabled) return std::nullopt;
  // The project window was not found, or lies on no known display.
  if (hostUid == Get_Config_VideoMonitorDisplayUid_None()) return std::nullopt;
  if (configUid == Get_Config_VideoMonitorDisplayUid_None()) return std::nullopt;
  if (configUid == Get_Config_VideoMonitorDisplayUid_Window()) {
    // The window stays on whatever display the user dragged it to.
    std::optional<Display> displayQ =
        shownTargetQ && shownTargetQ->display ? shownTargetQ->display : FirstDisplayQ(displays);
    if (!displayQ) return std::nullopt;
    return VideoMonitorTarget{std::move(displayQ), false};
  }
  std::optional<Display> displayQ = FindDisplayQ(displays, configUid);
  if (!displayQ) displayQ = FirstDisplayQ(displays);
  if (!displayQ) return std::nullopt;
  return VideoMonitorTarget{std::move(displayQ), !sameDisplay};
}

std::unique_ptr<VideoMonitorManager> CreateVideoMonitorManagerUp(
    VideoMonitorManagerDelegate* delegate, VideoMonitorWindowFactory createWindow) {
  return std::make_unique<VideoMonitorManagerImp>(delegate, createWindow);
}

}  // namespace Tamsel
