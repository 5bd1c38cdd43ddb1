// The controller of the panel's one view: a black view holding a web view that shows the plug-in's
// control page from its control server on the loopback host. It shows an error page of its own
// when the server cannot be reached, loads again on the next activation after such a failure, hands
// links to the user's browser and ends the application when the page opens the quit address in a
// new window. Everything runs on the main thread.
//
//        Engage (view made)        finished
//   ──▶ loading ───────────────────────────▶ loaded (final)
//          │  ▲
//   failed,│  │ ReloadIfNeeded (on activation)
//   5 s    ▼  │
//          failed: the error page is shown
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "BoxView.h"

namespace Tamsel {

// Whoever owns a MainController; it asks nothing of it (the controller keeps it and never calls it).
class MainControllerDelegate {
 protected:
  ~MainControllerDelegate() = default;
};

class MainController {
 public:
  // How long a load of the panel page may take before it counts as failed.
  static constexpr guint kPanelLoadTimeoutMs = 5000;
  // How long after the first outcome of a load the web view appears.
  static constexpr guint kShowWebViewDelayMs = 100;

  explicit MainController(MainControllerDelegate* delegate);
  ~MainController();
  MainController(const MainController&) = delete;
  MainController& operator=(const MainController&) = delete;

  // The view, made on first use, which starts the first load of the panel page.
  BoxView& View();

  // Marks the controller in use and makes its view. Engaging twice is a programming error.
  void Engage();
  // Marks it no longer in use. Disengaging a controller that is not engaged is a programming error.
  void Disengage();
  // After a failed load, loads the panel page again; otherwise does nothing.
  void ReloadIfNeeded();

  // Whether the browser is given an address that a link of the page points to: only web addresses
  // (http and https with a host) leave the panel for the desktop.
  static bool IsBrowserAddress(const char* uriText);

 private:
  void LoadView();
  void ViewDidLoad();
  void LoadPanelPage();
  void DidFinishPanelLoad();
  void DidFailPanelLoad();
  void ShowWebViewAfterDelay();
  void LoadErrorHtml();
  void CancelLoadTimeout();

  // The web view's signals (main thread).
  static void OnLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer self) noexcept;
  static gboolean OnLoadFailed(WebKitWebView* webView, WebKitLoadEvent event, const gchar* uri, GError* error,
                               gpointer self) noexcept;
  static gboolean OnDecidePolicy(WebKitWebView* webView, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) noexcept;
  static GtkWidget* OnCreate(WebKitWebView* webView, WebKitNavigationAction* action, gpointer self) noexcept;
  static gboolean OnLoadTimeout(gpointer self) noexcept;
  static gboolean OnShowWebView(gpointer self) noexcept;

  const std::string kPanelUrlString;
  // Compared as text with the absolute address of a new-window request, so it writes the host
  // exactly as kPanelUrlString does.
  const std::string kQuitUrlString;
  MainControllerDelegate* _delegate;  // not owned
  bool _engaged = false;
  std::unique_ptr<BoxView> _view;
  // A reference of ours; the view holds another.
  WebKitWebView* _webView = nullptr;
  // Empty while the panel page loads, true once it has loaded (for good), false after a failure.
  std::optional<bool> _connectedQ;
  // Whether the latest load of the web view, of any page, failed: the "finished" that follows
  // every failure is no success.
  bool _latestLoadFailed = false;
  // The panel page's time-out, the delayed unhide; 0 when none is pending.
  guint _loadTimeoutSourceId = 0;
  guint _showWebViewSourceId = 0;
};

}  // namespace Tamsel
