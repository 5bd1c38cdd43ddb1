/*
 * Carries out the desktop side of the plug-in on Linux with GLib, dlfcn and pthread calls. Alerts
 * copy their texts into a closure that runs on the main queue, where it becomes a
 * DesktopNotification; the key passed to its onClosed decides what follows. Resource loading and
 * the panel application both start from MakeBundlePath, but a missing bundle is a failed check for
 * the first and a log line for the second. The two host version functions share ReadHostVersionQ,
 * one keeping the first answer and the other asking again. State shared between calls is limited
 * to the two cached version texts and the bundle path for tests, which has its own mutex.
 */
#include "01-Base1/MiscFuncs2-Linux.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <pthread.h>
#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/DesktopNotifications-Linux.h"
#include "01-Base1/MainQueue.h"
#include "01-Base1/X11Clipboard-Linux.h"

namespace Tamsel {
namespace {

constexpr std::string_view kProductName = "Tamsel Sendro";
constexpr const char* kPanelAppResourceName = "Tamsel OpenIO Panel";
constexpr const char* kPanelAppResourceType = "app";
// The action keys of the notification buttons.
constexpr const char* kCheckboxActionKey = "checkbox";
// Keys only have to differ within one notification; onClosed compares them by content to tell
// which button was chosen.
constexpr const char* kOpenUrlActionKey = "open-url";
constexpr const char* kLaterActionKey = "later";
// How long the pasteboard's owner has to answer.
constexpr auto kPasteboardTimeout = std::chrono::milliseconds(2000);
// The kernel's limit for a thread name, without the terminating NUL.
constexpr std::size_t kMaxOsThreadNameLength = 15;

// The alert closures run after the caller has returned, so they need copies rather than its
// pointers. Building a std::string from null is not allowed, hence the test.
std::string CopyText(const char* textQ) { return textQ ? std::string(textQ) : std::string(); }

// Posts the alert to the main queue, after the delay if there is one.
void PostAlert(std::optional<double> delaySecondsQ, std::function<void()> showAlert) {
  // A delay of 0 still takes the delayed path; only a missing delay posts directly. In both cases
  // the alert goes through the queue, even if the caller is already on the main thread.
  if (delaySecondsQ) {
    PostToMainQueueAfterDelay(*delaySecondsQ, std::move(showAlert));
  } else {
    PostToMainQueue(std::move(showAlert));
  }
}

// `message` is taken by value and moved into the body, so callers log it before they hand it over.
DesktopNotification MakeNotification(AlertStyle style, const std::string& title,
                                     std::string message) {
  DesktopNotification notification;
  notification.isCritical = style == AlertStyle::Error;
  notification.summary = MakeAlertTitle(title);
  notification.body = std::move(message);
  return notification;
}

// "intValue" of a version component: optional blanks and sign, then the leading digits; 0 when
// there are none, saturated at the limits of int.
int ParseVersionComponent(const std::string& component) {
  errno = 0;
  long value = std::strtol(component.c_str(), nullptr, 10);
  // strtol itself stops at the limits of long, which is wider than int on 64-bit Linux; without
  // these two tests the cast could turn a huge number into an unrelated one.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The editor's version text, or nullopt when the host process publishes none.
std::optional<std::string> ReadHostVersionQ() {
  // RTLD_DEFAULT searches the symbols already loaded into the process, so nothing is opened and
  // there is no handle to close.
  auto function =
      reinterpret_cast<HostEditorVersionFunction>(::dlsym(RTLD_DEFAULT, kHostEditorVersionFunctionName));
  if (!function) return std::nullopt;
  const char* version = function();
  if (!version) return std::nullopt;
  return std::string(version);
}

// Guards sBundlePathForTestingQ, which a test may set while another thread asks for the bundle
// path.
std::mutex sBundlePathForTestingMutex;
std::optional<std::string> sBundlePathForTestingQ;

// Any function of this library: its address tells where the library was loaded from.
void BundleAnchor() {}

// With the bundle "/p/X.acf", the name "logo" and the type "png" this gives
// "/p/X.acf/Contents/Resources/logo.png".
std::string MakeResourcePath(const std::string& bundlePath, const char* name, const char* type) {
  return bundlePath + "/Contents/Resources/" + CopyText(name) + "." + CopyText(type);
}

// `name` must not be null. Looking at one byte more than the limit is enough to tell a name that
// fits from one that must be cut, without measuring a long name to its end.
std::string MakeOsThreadName(const char* name) {
  std::string osName(name, ::strnlen(name, kMaxOsThreadNameLength + 1));
  if (osName.size() <= kMaxOsThreadNameLength) return osName;
  // name[length] is the first byte to be dropped. If it continues a character, the cut moves back
  // to that character's first byte, which is dropped too. With 14 ASCII bytes and a two-byte
  // character, name[15] is a continuation byte and name[14] is not, so 14 bytes remain.
  std::size_t length = kMaxOsThreadNameLength;
  // Step back over UTF-8 continuation bytes so that no character is cut in half.
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  osName.resize(length);
  return osName;
}

}  // namespace

std::string MakeAlertTitle(std::string_view title) {
  if (title.empty()) return std::string(kProductName);
  return std::string(kProductName) + ": " + std::string(title);
}

void AsyncShowAlert(AlertStyle style, const char* title, const char* message,
                    std::optional<double> delaySecondsQ) {
  // The closure is mutable because it moves its message out, which works as each posted closure
  // shows one alert.
  PostAlert(delaySecondsQ, [style, title = CopyText(title), message = CopyText(message)]() mutable {
    DebugLog("Tamsel::AsyncShowAlert: \"{}\": {}", MakeAlertTitle(title), message);
    MainQueue_ShowDesktopNotification(MakeNotification(style, title, std::move(message)));
  });
}

void AsyncShowAlertWithCheckbox(AlertStyle style, const char* title, const char* message,
                                const char* checkboxTitle, std::optional<double> delaySecondsQ,
                                std::function<void(bool isChecked)> callback) {
  // Checked on the calling thread, before anything is posted, so the failure reaches the caller
  // and not the main queue.
  Check(callback != nullptr);
  PostAlert(delaySecondsQ, [style, title = CopyText(title), message = CopyText(message),
                            checkboxTitle = CopyText(checkboxTitle),
                            callback = std::move(callback)]() mutable {
    DebugLog("Tamsel::AsyncShowAlertWithCheckbox: \"{}\": {} [{}]", MakeAlertTitle(title), message,
             checkboxTitle);
    DesktopNotification notification = MakeNotification(style, title, std::move(message));
    notification.actions.emplace_back(kCheckboxActionKey, std::move(checkboxTitle));
    // Every key other than the checkbox's own counts as unchecked, so closing the alert in another
    // way also reaches the callback.
    notification.onClosed = [callback = std::move(callback)](std::string_view actionKeyQe) {
      bool isChecked = actionKeyQe == kCheckboxActionKey;
      DebugLog("Tamsel::AsyncShowAlertWithCheckbox: closed, checkbox {}", isChecked ? "on" : "off");
      callback(isChecked);
    };
    MainQueue_ShowDesktopNotification(std::move(notification));
  });
}

void AsyncShowErrorAlert_With_SystemPreferencesButton(const char* title, const char* message,
                                                      const char* buttonTitle,
                                                      const char* urlText) {
  PostToMainQueue([title = CopyText(title), message = CopyText(message),
                   buttonTitle = CopyText(buttonTitle), urlText = CopyText(urlText)]() mutable {
    DebugLog("Tamsel::AsyncShowErrorAlert_With_SystemPreferencesButton: \"{}\": {}",
             MakeAlertTitle(title), message);
    DesktopNotification notification = MakeNotification(AlertStyle::Error, title, std::move(message));
    notification.actions.emplace_back(kOpenUrlActionKey, std::move(buttonTitle));
    notification.actions.emplace_back(kLaterActionKey, "Later");
    // The "Later" key needs no branch: whatever is not the open key ends here without effect.
    notification.onClosed = [urlText = std::move(urlText)](std::string_view actionKeyQe) {
      if (actionKeyQe == kOpenUrlActionKey) OpenUrlInBrowser(urlText.c_str());
    };
    MainQueue_ShowDesktopNotification(std::move(notification));
  });
}

void DoAfterDelay(double delaySeconds, std::function<void()> function) {
  PostToMainQueueAfterDelay(delaySeconds, std::move(function));
}

std::string GetOsVersionString() {
  // Initialised by the first caller; C++ makes other threads wait until that is done, so uname
  // runs once.
  static const std::string sVersion = [] {
    int numbers[3] = {0, 0, 0};
    struct utsname name {};
    if (::uname(&name) == 0) {
      // "6.1.0-18-amd64": up to three numbers separated by ".", up to the first other character.
      const char* cursor = name.release;
      // Each round reads one number and moves past its dot. "6.1.0-18-amd64" gives 6, 1 and 0 and
      // stops at the "-"; "6.8-rc1" stops after 8 and becomes "6.8.0". If uname fails, the result
      // is "0.0.0".
      for (int& number : numbers) {
        char* end = nullptr;
        long value = std::strtol(cursor, &end, 10);
        if (end == cursor || value < 0 || value > INT_MAX) break;
        number = static_cast<int>(value);
        if (*end != '.') break;
        cursor = end + 1;
      }
    }
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
           std::to_string(numbers[2]);
  }();
  return sVersion;
}

std::string GetHostVersionString() {
  // The first answer is kept for good, even a "?", whereas DoesHostSupportInProcessPanels asks the
  // host each time.
  static const std::string sVersion = ReadHostVersionQ().value_or("?");
  return sVersion;
}

bool DoesHostSupportInProcessPanels() {
  std::optional<std::string> versionQ = ReadHostVersionQ();
  if (!versionQ) return false;
  gchar** parts = g_strsplit(versionQ->c_str(), ".", -1);
  bool supports = false;
  // A text without a dot has one part and counts as unsupported, even "24". Parts are compared as
  // numbers, so "23.12" passes (12 > 7), "23.7" does not and "24.0" does.
  if (g_strv_length(parts) >= 2) {
    int major = ParseVersionComponent(parts[0]);
    int minor = ParseVersionComponent(parts[1]);
    supports = major > 23 || (major == 23 && minor > 7);
  }
  g_strfreev(parts);
  return supports;
}

std::string MakeBundlePathFromLibraryPath(std::string_view libraryPath) {
  std::filesystem::path folder = std::filesystem::path(libraryPath).parent_path();
  // Looks at the library's own folder and the one above it, no further. For
  // "/p/X.acf/Contents/bin/lib.so" the first round sees "bin", the second sees "Contents" and
  // returns "/p/X.acf". Reaching the root ends the search early.
  for (int level = 0; level < 2 && folder.has_relative_path(); ++level) {
    if (folder.filename() == "Contents") return folder.parent_path().string();
    folder = folder.parent_path();
  }
  return {};
}

std::string MakeBundlePath() {
  {
    // The lock covers only the copy of the test path and is released before the file system is
    // touched.
    std::lock_guard lock(sBundlePathForTestingMutex);
    if (sBundlePathForTestingQ) return *sBundlePathForTestingQ;
  }
  Dl_info info{};
  // Unlike many C calls, dladdr reports failure with 0.
  if (::dladdr(reinterpret_cast<void*>(&BundleAnchor), &info) == 0 || !info.dli_fname) return {};
  std::error_code error;
  // The loader's name for the library may be relative or lead through a symbolic link; canonical
  // gives the real absolute path, so the folder names tested next are the real ones. With `error`
  // passed, a failure is reported there rather than thrown.
  std::filesystem::path libraryPath = std::filesystem::canonical(info.dli_fname, error);
  if (error) return {};
  return MakeBundlePathFromLibraryPath(libraryPath.string());
}

void SetBundlePathForTesting(const char* bundlePathQ) {
  std::lock_guard lock(sBundlePathForTestingMutex);
  sBundlePathForTestingQ = bundlePathQ ? std::optional<std::string>(bundlePathQ) : std::nullopt;
}

std::vector<std::uint8_t> LoadResourceFileData(const char* name, const char* type) {
  std::string bundlePath = MakeBundlePath();
  bool bundleX = !bundlePath.empty();
  // Check logs the text of its condition, so the variable's name is what tells a missing bundle
  // from missing data in the log.
  Check(bundleX);
  std::ifstream file(MakeResourcePath(bundlePath, name, type), std::ios::binary);
  bool dataX = file.is_open();
  Check(dataX);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
  dataX = !file.bad();
  Check(dataX);
  std::size_t byteCount = bytes.size();
  Check(byteCount > 0);
  return bytes;
}

std::string MakePasteboardText() {
  std::string text;
  // The closure writes to the local `text` by reference, so this has to be the waiting call; a
  // plain post could run after `text` is gone.
  if (!RunOnMainQueueAndWait([&] { text = MainQueue_ReadX11ClipboardText(kPasteboardTimeout); })) {
    DebugLog("Tamsel::MakePasteboardText: the main queue is not running");
  }
  return text;
}

void OpenBundledPanelApp() {
  std::string bundlePath = MakeBundlePath();
  if (bundlePath.empty()) {
    DebugLog("Tamsel::OpenBundledPanelApp: the plug-in bundle was not found");
    return;
  }
  std::string appPath = MakeResourcePath(bundlePath, kPanelAppResourceName, kPanelAppResourceType);
  if (::access(appPath.c_str(), X_OK) != 0) {
    DebugLog("Tamsel::OpenBundledPanelApp: no panel application at \"{}\"", appPath);
    return;
  }
  // GLib wants a writable, null-terminated array. No path search is requested, so the first entry
  // must be the full path; it points into `appPath`, which outlives the call.
  gchar* argv[] = {appPath.data(), nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib reaps the application itself; descriptors other than
  // the standard three are not inherited.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    DebugLog("Tamsel::OpenBundledPanelApp: starting \"{}\" failed: {}", appPath, error->message);
    g_error_free(error);
  }
}

void OpenUrlInBrowser(const char* urlText) {
  GError* error = nullptr;
  // GLib sets `error` only on failure. After a successful parse it is still null, as the launch
  // call below requires when it is passed again.
  GUri* uri = g_uri_parse(urlText ? urlText : "", G_URI_FLAGS_NONE, &error);
  if (!uri) {
    DebugLog("Tamsel::OpenUrlInBrowser: not an address, nothing opened: {}", error->message);
    g_error_free(error);
    return;
  }
  std::string scheme = g_uri_get_scheme(uri);
  // `host` belongs to `uri`, so the address is released only after the last use of it.
  const char* host = g_uri_get_host(uri);
  if ((scheme != "http" && scheme != "https") || !host || !*host) {
    DebugLog("Tamsel::OpenUrlInBrowser: only http and https addresses are opened, not \"{}:\"",
             scheme);
    g_uri_unref(uri);
    return;
  }
  // What is opened is the address as parsed, not the text it came from.
  gchar* normalized = g_uri_to_string(uri);
  // Only the scheme and host go into this line, which keeps the path and query out of it.
  DebugLog("Tamsel::OpenUrlInBrowser: opening a {} address on {}", scheme, host);
  if (!g_app_info_launch_default_for_uri(normalized, nullptr, &error)) {
    DebugLog("Tamsel::OpenUrlInBrowser: no browser could open it: {}", error->message);
    g_error_free(error);
  }
  g_free(normalized);
  g_uri_unref(uri);
}

void SetThreadName(const char* name) {
  std::string osName = MakeOsThreadName(name);
  // pthread_setname_np returns the error number instead of setting errno, and refuses a name that
  // is too long rather than cutting it, hence the shortened copy.
  if (int error = ::pthread_setname_np(::pthread_self(), osName.c_str()); error != 0) {
    DebugLog("Tamsel::SetThreadName: naming the thread \"{}\" failed: {}", name, std::strerror(error));
    return;
  }
  DebugLog("Tamsel::SetThreadName: {}", name);
}

}  // namespace Tamsel
