/*
 * Moves the monitor window from the target its helper last observed to a requested one, as a chain
 * of continuations on the main queue. The entry point picks one of four courses (shown to shown,
 * to hidden, hidden to shown, to hidden) and hands each step the rest of the chain as `next`.
 * Steps that need time repost themselves or their continuation instead of blocking the queue. A
 * step with nothing to do still calls `next`, because the completion report sits at the chain's
 * end. Placement comes before entering full screen, and leaving full screen comes before placing
 * or hiding.
 */
#include "04-Monitors/VideoMonitorWindowApply-Linux.h"

#include <chrono>
#include <functional>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/MainQueue.h"
#include "04-Monitors/VideoMonitorWindowGeometry.h"

namespace Tamsel {
namespace {

using Continuation = std::function<void()>;
using Clock = std::chrono::steady_clock;

// The time a window manager gets to enter or leave full screen before the next step.
constexpr double kSeparateFullScreenTransitionSeconds = 1.0;
// A window manager maps a window that asks to be shown on its own time; the chain waits for it
// this long at most, looking this often.
constexpr auto kMapWaitBound = std::chrono::seconds(1);
constexpr double kMapWaitPollSeconds = 0.01;

// What every step of one application needs.
struct Application {
  // Shared, so that helper and window outlive the delays between steps.
  std::shared_ptr<VideoMonitorWindowHelper> helper;
  std::shared_ptr<NativeMonitorWindow> window;
  // None when the frame text holds no usable frame; placement then works from the window's own
  // size.
  std::optional<ScreenRect> savedFrameQ;
};
using ApplicationSp = std::shared_ptr<const Application>;

// Works from frames read at this moment and moves the window only if the placement rules return a
// frame. Whatever the outcome, the chain goes on.
void MoveNativeWindowToNativeScreenNonFullScreen(const ApplicationSp& app,
                                                 const std::shared_ptr<NativeScreen>& screenQ,
                                                 bool firstAppearance, const Continuation& next) {
  std::optional<ScreenRect> visibleFrameQ = screenQ ? screenQ->GetVisibleFrameQ() : std::nullopt;
  std::optional<ScreenRect> screenFrameQ = screenQ ? screenQ->GetFrameQ() : std::nullopt;
  std::optional<ScreenRect> windowFrameQ = app->window->GetFrameQ();
  // A window without a screen cannot be placed and stays where it is.
  if (visibleFrameQ && screenFrameQ && windowFrameQ) {
    std::optional<ScreenRect> placedQ = PlaceWindowFrameOnScreenQ(
        *windowFrameQ, *screenFrameQ, *visibleFrameQ, firstAppearance, app->savedFrameQ);
    if (placedQ) app->window->SetFrame(*placedQ);
  }
  next();
}

void MoveNativeWindowToDisplayNonFullScreen(const ApplicationSp& app, const Display& display,
                                            bool firstAppearance, const Continuation& next) {
  auto* screen = static_cast<NativeScreen*>(display.GetNativeScreenVp());
  // The display yields a bare pointer, so the step takes its own share of the screen; a display
  // without a screen leads to no move.
  MoveNativeWindowToNativeScreenNonFullScreen(app, screen ? screen->shared_from_this() : nullptr,
                                              firstAppearance, next);
}

// With a window manager: its full-screen state, and a second for the transition.
void SeparateSpaces_ApplyNativeWindowFullScreenFlag(const ApplicationSp& app, bool fullScreen,
                                                    const Continuation& next) {
  // Already in the wanted state: going on at once saves the second of waiting.
  if (app->window->IsFullScreen() == fullScreen) {
    next();
    return;
  }
  app->window->RequestSeparateFullScreen(fullScreen);
  PostToMainQueueAfterDelay(kSeparateFullScreenTransitionSeconds, next);
}

// Without one: no title, and a frame that covers the screen (below the first screen's panels).
void SingleSpace_ApplyNativeWindowFullScreenFlag(const ApplicationSp& app, bool fullScreen,
                                                 const Continuation& next) {
  NativeMonitorWindow& window = *app->window;
  std::shared_ptr<NativeScreen> screenQ = window.GetScreenSpQ();
  // Tested before the title is touched: without a screen there is no frame to cover, so the style
  // stays as it is too.
  if (!screenQ || window.IsFullScreen() == fullScreen) {
    next();
    return;
  }
  window.SetTitled(!fullScreen);
  app->helper->HandleWindowStyleChanged();
  if (!fullScreen) {
    // The window still has its covering frame here, so ordinary placement follows; a saved frame
    // gives it back its windowed size. Placement then owns `next`, hence the return.
    MoveNativeWindowToNativeScreenNonFullScreen(app, screenQ, false, next);
    return;
  }
  std::vector<std::shared_ptr<NativeScreen>> screens = window.ListScreenSps();
  // Screens are matched by name atom, not by pointer, so two objects for one screen count as the
  // same.
  bool isFirstScreen = !screens.empty() && screens.front()->GetNameAtom() == screenQ->GetNameAtom();
  std::optional<ScreenRect> coverQ = isFirstScreen ? screenQ->GetVisibleFrameQ() : screenQ->GetFrameQ();
  if (coverQ) window.SetFrame(*coverQ);
  next();
}

void ApplyNativeWindowFullScreenFlag(const ApplicationSp& app, bool fullScreen, const Continuation& next) {
  if (app->window->HasSeparateFullScreenMode()) {
    SeparateSpaces_ApplyNativeWindowFullScreenFlag(app, fullScreen, next);
  } else {
    SingleSpace_ApplyNativeWindowFullScreenFlag(app, fullScreen, next);
  }
}

// A window manager maps the window when it has framed it; without one the window is mapped at
// once. Full screen and placement wait for the map, up to a bound.
void ContinueWhenVisible(const ApplicationSp& app, Clock::time_point deadline, const Continuation& next) {
  // The deadline ends the wait even if the window never shows, so the chain cannot hang here. On a
  // steady clock, setting the system time does not stretch or cut the wait.
  if (app->window->IsVisible() || Clock::now() >= deadline) {
    next();
    return;
  }
  // Passes on the same deadline, so repeated looks do not extend it: 10 ms apart within 1 s makes
  // about a hundred at most.
  PostToMainQueueAfterDelay(kMapWaitPollSeconds, [app, deadline, next] { ContinueWhenVisible(app, deadline, next); });
}

// Picks the shortest chain between two shown targets. From full screen on A to full screen on B,
// for instance, it leaves full screen, places the window on B and enters again; both questions
// that decide this are asked before the first step runs.
void ChangeNativeWindowTarget(const ApplicationSp& app, const VideoMonitorTarget& target,
                              const Continuation& next) {
  bool fullNow = app->window->IsFullScreen();
  std::shared_ptr<NativeScreen> screenQ = app->window->GetScreenSpQ();
  const Display& display = *target.display;
  // A window with no known screen counts as being on another one.
  bool sameScreen = screenQ && MakeDisplayUidFromNativeScreenQVp(screenQ.get()) == display.GetUid();
  // These two builders run nothing; they wrap a step around its continuation, so the calls below
  // read in the order of execution and the final `()` starts the chain. Display and flag are
  // captured by value, since a step may run after `target` is gone.
  auto placeThen = [app, display](Continuation then) {
    return [app, display, then = std::move(then)] {
      MoveNativeWindowToDisplayNonFullScreen(app, display, false, then);
    };
  };
  auto fullScreenThen = [app](bool fullScreen, Continuation then) {
    return [app, fullScreen, then = std::move(then)] { ApplyNativeWindowFullScreenFlag(app, fullScreen, then); };
  };
  if (fullNow && !target.fullScreen) {
    fullScreenThen(false, placeThen(next))();
  } else if (fullNow && !sameScreen) {
    fullScreenThen(false, placeThen(fullScreenThen(true, next)))();
  } else if (fullNow) {
    next();
  } else if (target.fullScreen) {
    // Placed first even on the right display: the variant without a window manager covers
    // whichever screen the window is on.
    placeThen(fullScreenThen(true, next))();
  } else {
    placeThen(next)();
  }
}

}  // namespace

void ApplyNativeWindowTargetQ(const std::shared_ptr<VideoMonitorWindowHelper>& helper,
                              std::optional<VideoMonitorTarget> targetQ, const std::string& frameText) {
  Check(helper);
  // Reports the requested target, not a fresh observation; the helper catches up on pending events
  // before passing it on.
  auto reportReached = [helper, targetQ] { helper->ReportNewTargetQApplicationCompleted(targetQ); };
  // No window to move, yet the requester still gets its answer.
  if (!helper->GetNativeWindowQ()) {
    reportReached();
    return;
  }
  Check(!targetQ || targetQ->display);
  auto app = std::make_shared<const Application>(
      Application{helper, helper->GetNativeWindowQ(), MakeSavedWindowFrameQ(frameText)});
  std::optional<VideoMonitorTarget> currentQ = helper->GetTargetQ();
  if (currentQ && targetQ) {
    ChangeNativeWindowTarget(app, *targetQ, reportReached);
  } else if (currentQ) {
    // Hiding waits in the continuation, so the window is out of full screen, or has had its
    // second, before it goes.
    ApplyNativeWindowFullScreenFlag(app, false, [app, reportReached] {
      app->window->OrderOut();
      reportReached();
    });
  } else if (targetQ) {
    // Reading the flag clears it, so it is taken only on the way from hidden to shown.
    bool firstAppearance = helper->TakeFirstAppearance();
    app->window->OrderFront();
    ContinueWhenVisible(app, Clock::now() + kMapWaitBound,
                        [app, display = *targetQ->display, firstAppearance,
                         fullScreen = targetQ->fullScreen, reportReached] {
                          // Copies everything, as the inner step may outlive this call.
                          MoveNativeWindowToDisplayNonFullScreen(app, display, firstAppearance, [=] {
                            ApplyNativeWindowFullScreenFlag(app, fullScreen, reportReached);
                          });
                        });
  } else {
    reportReached();
  }
}

}  // namespace Tamsel
