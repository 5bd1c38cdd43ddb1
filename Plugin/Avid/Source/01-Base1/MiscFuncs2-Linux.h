// Desktop helpers: alerts, delayed calls, versions, the plug-in bundle and its resources, the
// pasteboard, the panel application, the browser and thread names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tamsel {

// Critical alerts stay until the user closes them; informational ones follow the desktop's rules.
// Any value other than Error counts as Information.
enum class AlertStyle : int {
  Error = 0,
  Information = 1,
};

// "Tamsel Sendro" for an empty title, otherwise "Tamsel Sendro: " followed by the title.
std::string MakeAlertTitle(std::string_view title);

// Alerts. Each copies its texts and returns at once; on the main queue (after the delay, if one is
// given) the alert is logged and shown as a desktop notification. Without a notification service
// it is only logged. Texts are UTF-8; a null text counts as empty.
void AsyncShowAlert(AlertStyle style, const char* title, const char* message,
                    std::optional<double> delaySecondsQ = std::nullopt);

// As AsyncShowAlert, with the checkbox offered as the notification's one button. `callback` is
// called once on the main queue after the alert is gone: true when the user chose the checkbox,
// false when the alert was closed otherwise or could not be shown.
void AsyncShowAlertWithCheckbox(AlertStyle style, const char* title, const char* message,
                                const char* checkboxTitle, std::optional<double> delaySecondsQ,
                                std::function<void(bool isChecked)> callback);

// A critical alert with two buttons, `buttonTitle` and "Later"; the first opens `urlText` with
// OpenUrlInBrowser, "Later" (or closing the alert) does nothing.
void AsyncShowErrorAlert_With_SystemPreferencesButton(const char* title, const char* message,
                                                      const char* buttonTitle,
                                                      const char* urlText);

// Runs `function` on the main queue once `delaySeconds` have passed (never earlier) and returns at
// once. It runs even if whoever queued it is gone by then: callers that must not be called back
// after their end guard the function themselves.
void DoAfterDelay(double delaySeconds, std::function<void()> function);

// The kernel's release as "major.minor.patch" (missing numbers are 0). Computed once.
std::string GetOsVersionString();

// The editor's version as the host process publishes it (below); "?" when it publishes none.
// Computed once.
std::string GetHostVersionString();

// Whether the editor shows plug-in panels itself: from version 23.8 on. Read anew on every call.
bool DoesHostSupportInProcessPanels();

// The editor publishes its version as a C function of this name in its own executable, found with
// dlsym(RTLD_DEFAULT, …). It returns a NUL-terminated UTF-8 text that stays valid for the life of
// the process, or null when the version is unknown.
inline constexpr const char* kHostEditorVersionFunctionName = "OpenIOHost_GetEditorVersion";
using HostEditorVersionFunction = const char* (*)();

// The plug-in bundle ("…/OpenIO_Tamsel.acf"): the folder that holds the "Contents" folder in which
// the plug-in's shared library lies, directly or one folder below. Empty when the library is not
// inside a bundle.
std::string MakeBundlePath();
// The same rule for a given library path.
std::string MakeBundlePathFromLibraryPath(std::string_view libraryPath);
// Tests only: makes MakeBundlePath return `bundlePathQ`; null returns to the library's location.
void SetBundlePathForTesting(const char* bundlePathQ);

// The whole content of the bundle resource "Contents/Resources/<name>.<type>". No bundle, a
// missing or unreadable resource and an empty one are failed checks: the resources are part of
// the installation.
std::vector<std::uint8_t> LoadResourceFileData(const char* name, const char* type);

// The text on the desktop's clipboard (the X11 CLIPBOARD selection), read on the main queue with a
// time-out; empty without a display, without text or when the owner does not answer in time.
std::string MakePasteboardText();

// Starts the companion panel application, the executable resource "Tamsel OpenIO Panel.app", with
// no arguments and without a shell. Nothing happens (but a log line) when it cannot be found.
void OpenBundledPanelApp();

// Opens an http or https address with the desktop's default handler. Other schemes and texts that
// are not such an address open nothing (but a log line).
void OpenUrlInBrowser(const char* urlText);

// Names the calling thread. The kernel keeps at most 15 bytes of a name, so the system sees the
// name cut to that length (never inside a UTF-8 character); the full name goes into the log in a
// line that carries this thread's id, which ties the id in every later line to the full name.
void SetThreadName(const char* name);

}  // namespace Tamsel
