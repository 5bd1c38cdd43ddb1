#include "MainController.h"

// Generated C, without C++ guards of its own.
extern "C" {
#include "PanelAppResources.h"
}

namespace Tamsel {
namespace {

// Both addresses write the loopback host and port the same way (see kQuitUrlString).
constexpr const char* kPanelOrigin = "http://127.0.0.1:62015";
constexpr const char* kErrorPageResource = "/com/tamsel/OpenIOPanel/Error.html";

bool IsCancellation(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
}

void OpenInBrowser(WebKitWebView* webView, const char* uriText) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(webView));
  GtkWindow* parent = gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(parent, uriText, GDK_CURRENT_TIME, &error)) {
    g_warning("No browser could open the link: %s", error->message);
    g_error_free(error);
  }
}

// A new web view, with a reference of ours. WebKit keeps a few blocks of its own from the view's
// construction where LeakSanitizer does not see them held; Tools/lsan.supp names this function
// for them, so it does nothing else.
WebKitWebView* NewWebView() {
  auto* webView = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_object_ref_sink(webView);
  return webView;
}

}  // namespace

MainController::MainController(MainControllerDelegate* delegate)
    : kPanelUrlString(std::string(kPanelOrigin) + "/panel/"),
      kQuitUrlString(std::string(kPanelOrigin) + "/quit"),
      _delegate(delegate) {}

MainController::~MainController() {
  CancelLoadTimeout();
  if (_showWebViewSourceId) g_source_remove(_showWebViewSourceId);
  if (_webView) {
    g_signal_handlers_disconnect_by_data(_webView, this);
    g_object_unref(_webView);
  }
}

BoxView& MainController::View() {
  if (!_view) {
    LoadView();
    ViewDidLoad();
  }
  return *_view;
}

void MainController::Engage() {
  if (_engaged) g_error("MainController: engaged twice");
  _engaged = true;
  View();
}

void MainController::Disengage() {
  if (!_engaged) g_error("MainController: disengaged while not engaged");
  _engaged = false;
}

void MainController::ReloadIfNeeded() {
  // Neither while a load is under way nor once the page has loaded.
  if (!_connectedQ.has_value() || *_connectedQ) return;
  _connectedQ.reset();
  LoadPanelPage();
}

bool MainController::IsBrowserAddress(const char* uriText) {
  GUri* uri = uriText ? g_uri_parse(uriText, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool isWebAddress =
      (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) && host && *host;
  g_uri_unref(uri);
  return isWebAddress;
}

void MainController::LoadView() { _view = std::make_unique<BoxView>(); }

void MainController::ViewDidLoad() {
  _view->SetBgColorQ(GdkRGBA{0, 0, 0, 1});

  _webView = NewWebView();
  // The page opens the quit address with a script that runs without a click; a blocked window.open
  // would never reach OnCreate.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(_webView), TRUE);
  GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(_webView, &black);
  g_signal_connect(_webView, "load-changed", G_CALLBACK(&MainController::OnLoadChanged), this);
  g_signal_connect(_webView, "load-failed", G_CALLBACK(&MainController::OnLoadFailed), this);
  g_signal_connect(_webView, "decide-policy", G_CALLBACK(&MainController::OnDecidePolicy), this);
  g_signal_connect(_webView, "create", G_CALLBACK(&MainController::OnCreate), this);

  // Hidden until the first outcome, so that a half-drawn page or a blank white one never shows;
  // the box fills the view with black meanwhile. The web view always fills the view.
  gtk_widget_set_no_show_all(GTK_WIDGET(_webView), TRUE);
  _view->AddSubview(GTK_WIDGET(_webView));

  _connectedQ.reset();
  LoadPanelPage();
}

void MainController::LoadPanelPage() {
  // The web view has no time-out per request; a timer of ours stands in for it.
  CancelLoadTimeout();
  _loadTimeoutSourceId = g_timeout_add(kPanelLoadTimeoutMs, &MainController::OnLoadTimeout, this);
  webkit_web_view_load_uri(_webView, kPanelUrlString.c_str());
}

void MainController::DidFinishPanelLoad() {
  CancelLoadTimeout();
  _connectedQ = true;
  ShowWebViewAfterDelay();
}

void MainController::DidFailPanelLoad() {
  CancelLoadTimeout();
  _connectedQ = false;
  LoadErrorHtml();
  ShowWebViewAfterDelay();
}

void MainController::ShowWebViewAfterDelay() {
  if (_showWebViewSourceId) return;
  _showWebViewSourceId = g_timeout_add(kShowWebViewDelayMs, &MainController::OnShowWebView, this);
}

void MainController::LoadErrorHtml() {
  GBytes* page = g_resource_lookup_data(tamsel_panel_app_get_resource(), kErrorPageResource,
                                        G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!page) return;
  // Shown in place of the panel page, the way the web view expects an error page to be given
  // while it reports a failure; the page needs nothing from outside.
  webkit_web_view_load_alternate_html(_webView, static_cast<const char*>(g_bytes_get_data(page, nullptr)),
                                      kPanelUrlString.c_str(), nullptr);
  g_bytes_unref(page);
}

void MainController::CancelLoadTimeout() {
  if (!_loadTimeoutSourceId) return;
  g_source_remove(_loadTimeoutSourceId);
  _loadTimeoutSourceId = 0;
}

void MainController::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept {
  auto* controller = static_cast<MainController*>(self);
  if (event == WEBKIT_LOAD_STARTED) controller->_latestLoadFailed = false;
  if (event != WEBKIT_LOAD_FINISHED || controller->_latestLoadFailed) return;
  if (controller->_connectedQ.has_value()) return;
  controller->DidFinishPanelLoad();
}

gboolean MainController::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, const gchar*, GError* error,
                                      gpointer self) noexcept {
  auto* controller = static_cast<MainController*>(self);
  controller->_latestLoadFailed = true;
  // A load is cancelled only when another one replaces it (ours or the page's own), which brings
  // its own outcome; the time-out fails the panel load itself.
  if (!controller->_connectedQ.has_value() && !IsCancellation(error)) {
    g_message("The panel page could not be loaded: %s", error->message);
    controller->DidFailPanelLoad();
  }
  // Never the web view's own error page: a failure after the panel page has loaded is the page's
  // to handle.
  return TRUE;
}

gboolean MainController::OnDecidePolicy(WebKitWebView* webView, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) noexcept {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    return FALSE;
  }
  const char* uriText = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uriText || !*uriText) return FALSE;
  // A link never takes the panel away from its page. Only web addresses go on to the browser: any
  // other scheme would reach whatever local handler the desktop has for it.
  if (IsBrowserAddress(uriText)) {
    OpenInBrowser(webView, uriText);
  } else {
    g_message("A link that is not a web address was not opened");
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* MainController::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) noexcept {
  auto* controller = static_cast<MainController*>(self);
  const char* uriText = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uriText && controller->kQuitUrlString == uriText) {
    // The plug-in is shutting down; the quit address itself is never loaded.
    g_application_quit(g_application_get_default());
  }
  return nullptr;
}

gboolean MainController::OnLoadTimeout(gpointer self) noexcept {
  auto* controller = static_cast<MainController*>(self);
  controller->_loadTimeoutSourceId = 0;
  if (!controller->_connectedQ.has_value()) {
    g_message("The panel page did not load within %u ms", kPanelLoadTimeoutMs);
    webkit_web_view_stop_loading(controller->_webView);
    controller->DidFailPanelLoad();
  }
  return G_SOURCE_REMOVE;
}

gboolean MainController::OnShowWebView(gpointer self) noexcept {
  auto* controller = static_cast<MainController*>(self);
  controller->_showWebViewSourceId = 0;
  gtk_widget_show(GTK_WIDGET(controller->_webView));
  return G_SOURCE_REMOVE;
}

}  // namespace Tamsel
