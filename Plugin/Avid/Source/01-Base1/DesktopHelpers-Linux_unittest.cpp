// The desktop helpers other than alerts: the browser, versions, the bundle and its resources, the
// panel application and the pasteboard (under an Xvfb that the test starts).
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "01-Base1/Check.h"
#include "01-Base1/MainQueue.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "Support/DesktopServices.h"
#include "Support/FakeBrowser.h"
#include "Support/LogCapture.h"

// The test program stands in for the editor, which publishes its version this way.
namespace {
// Null stands for an editor that publishes no version. Tests assign it directly, and it keeps its
// last value from one test to the next, so each test sets what it needs.
const char* gEditorVersionQ = nullptr;
}
// C linkage keeps the name unmangled, and default visibility keeps it exported even if the build
// hides symbols, so it can be looked up by name at run time.
extern "C" __attribute__((visibility("default"))) const char* OpenIOHost_GetEditorVersion() {
  return gEditorVersionQ;
}

namespace Tamsel {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// A temporary folder laid out as a plug-in bundle, made the bundle for the test's duration.
class TemporaryBundle {
 public:
  // The bundle sits one level below the temporary folder, so a test can put files beside it that
  // the destructor still removes. The returned folder name is allocated by GLib and is freed once
  // the path holds a copy.
  TemporaryBundle() {
    gchar* folder = g_dir_make_tmp("tamsel-bundle-XXXXXX", nullptr);
    _path = fs::path(folder) / "OpenIO_Tamsel.acf";
    g_free(folder);
    fs::create_directories(_path / "Contents/Resources");
    SetBundlePathForTesting(_path.c_str());
  }
  // Clears the override before the files go. The overload with an error code keeps a failed
  // removal from throwing out of a destructor.
  ~TemporaryBundle() {
    SetBundlePathForTesting(nullptr);
    std::error_code error;
    fs::remove_all(_path.parent_path(), error);
  }
  fs::path Resource(const std::string& fileName) const { return _path / "Contents/Resources" / fileName; }
  const fs::path& Path() const { return _path; }

 private:
  fs::path _path;
};

TEST(OpenUrlInBrowserTest, OpensOnlyHttpAndHttpsAddresses) {
  Testing::FakeBrowser browser;
  ASSERT_TRUE(browser.IsInstalled());
  Testing::LogCapture log;
  // Covers other schemes, text without a scheme, an empty text, an accepted scheme without a host,
  // and null.
  const char* refused[] = {
      "file:///etc/passwd",
      "javascript:alert(1)",
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
      "ftp://localhost/file",
      "mailto:support@localhost",
      "not an address",
      "",
      "http:///no-host",
      nullptr,
  };
  for (const char* urlText : refused) OpenUrlInBrowser(urlText);
  OpenUrlInBrowser("https://localhost/dashboard?from=panel#top");
  OpenUrlInBrowser("HTTP://localhost:8080/support");
  ASSERT_TRUE(Testing::WaitUntil([&] { return browser.OpenedAddresses().size() >= 2; }));
  // Each address gets a browser process of its own; a refused one that slipped through was
  // started before these two and has had every chance to show up by now.
  std::this_thread::sleep_for(200ms);
  // Compared in any order, since two separate processes may record their addresses either way
  // round. The second address also shows that the scheme comes out in lower case: "HTTP:" became
  // "http:".
  EXPECT_THAT(browser.OpenedAddresses(),
              UnorderedElementsAre("https://localhost/dashboard?from=panel#top",
                                   "http://localhost:8080/support"));
  EXPECT_TRUE(log.Contains("only http and https addresses are opened, not \"file:\""));
}

TEST(HostVersionTest, InProcessPanelsFromVersion23Point8On) {
  struct Case {
    const char* version;
    bool supportsPanels;
  };
  // The parts compare as numbers, not as text: 23.10 is above 23.8 because 10 > 8, and 2024.6
  // passes on its major number alone. A missing or unreadable part gives false, as in "23", "23."
  // and "x.9".
  const Case cases[] = {
      {"23.8", true},     {"24.0.1", true},  {"23.10", true},  {"2024.6", true},
      {"23.7.3", false},  {"22.12", false},  {"23", false},    {"", false},
      {"23.", false},     {"x.9", false},    {nullptr, false},
  };
  for (const Case& testCase : cases) {
    // The answers can only be right if the function reads the version anew on each call, unlike
    // GetHostVersionString(), which keeps its first reading.
    gEditorVersionQ = testCase.version;
    EXPECT_EQ(DoesHostSupportInProcessPanels(), testCase.supportsPanels)
        << (testCase.version ? testCase.version : "(no version)");
  }
}

TEST(HostVersionTest, VersionTextIsReadOnceAndIsAQuestionMarkWithoutOne) {
  // First in a process of its own (which runs this test up to here again), where nothing has
  // read the version yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gEditorVersionQ = nullptr;
        std::exit(GetHostVersionString() == "?" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The first read in this process fixes the text at 24.0.1, so the later 23.7.3 must not show. A
  // test that read the version text earlier in the same process would break this one.
  gEditorVersionQ = "24.0.1";
  EXPECT_EQ(GetHostVersionString(), "24.0.1");
  gEditorVersionQ = "23.7.3";
  EXPECT_EQ(GetHostVersionString(), "24.0.1");
}

TEST(OsVersionTest, KernelReleaseAsThreeNumbers) {
  struct utsname name {};
  ASSERT_EQ(::uname(&name), 0);
  std::string version = GetOsVersionString();
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
  // Only the major number is compared with the kernel's own text, which may carry a suffix: for
  // "6.8.0-45-generic" the major is "6". Searching backwards from position 0 can match only at the
  // start, so this tests for the prefix "6.".
  std::string major = version.substr(0, version.find('.'));
  EXPECT_EQ(std::string(name.release).rfind(major + ".", 0), 0u) << name.release;
}

TEST(BundleTest, BundleIsTheFolderAboveContents) {
  struct Case {
    const char* libraryPath;
    const char* bundlePath;
  };
  // The library may lie directly in Contents or one folder below it. The third path has two
  // folders in between and yields an empty text, as do paths without Contents.
  const Case cases[] = {
      {"/opt/a/OpenIO_Tamsel.acf/Contents/OpenIO_Tamsel.so", "/opt/a/OpenIO_Tamsel.acf"},
      {"/opt/a/OpenIO_Tamsel.acf/Contents/Linux-x86_64/OpenIO_Tamsel.so", "/opt/a/OpenIO_Tamsel.acf"},
      {"/opt/a/Contents/Linux/x86_64/OpenIO_Tamsel.so", ""},
      {"/usr/lib/x86_64-linux-gnu/libtamsel.so", ""},
      {"OpenIO_Tamsel.so", ""},
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(MakeBundlePathFromLibraryPath(testCase.libraryPath), testCase.bundlePath)
        << testCase.libraryPath;
  }
  // The test program is not inside a bundle.
  EXPECT_EQ(MakeBundlePath(), "");
}

TEST(BundleTest, ResourcesAreReadWholeAndMissingOnesAreFailedChecks) {
  {
    TemporaryBundle bundle;
    std::string content(100000, '\0');
    // Since 7 is odd, i * 7 runs through all 256 byte values, zeros and line breaks included, so a
    // read that stops at a zero or converts line ends would be noticed.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    // The unnamed stream closes at the end of the statement, so the content is on disk before it
    // is read back.
    std::ofstream(bundle.Resource("VideoUnavailable.bgra"), std::ios::binary) << content;
    std::ofstream(bundle.Resource("Empty.bgra"));
    EXPECT_EQ(MakeBundlePath(), bundle.Path().string());
    auto data = LoadResourceFileData("VideoUnavailable", "bgra");
    EXPECT_EQ(std::string(data.begin(), data.end()), content);
    Testing::LogCapture log;
    EXPECT_THROW(LoadResourceFileData("Missing", "bgra"), CheckException);
    // A missing file and an empty one fail different checks, and the logged condition tells them
    // apart.
    EXPECT_TRUE(log.Contains("Tamsel: Condition: dataX"));
    EXPECT_THROW(LoadResourceFileData("Empty", "bgra"), CheckException);
    EXPECT_TRUE(log.Contains("Tamsel: Condition: byteCount > 0"));
  }
  // The bundle override ended with the block above, so the file that was just readable is now
  // missing.
  EXPECT_THROW(LoadResourceFileData("VideoUnavailable", "bgra"), CheckException);
}

TEST(BundleTest, PanelApplicationIsStartedWithoutArgumentsOrShell) {
  TemporaryBundle bundle;
  Testing::LogCapture log;
  OpenBundledPanelApp();
  EXPECT_TRUE(log.Contains("no panel application at"));

  fs::path record = bundle.Path().parent_path() / "started";
  fs::path app = bundle.Resource("Tamsel OpenIO Panel.app");
  // The script records its argument count and its own path, which gives "0", a blank and the full
  // path when it is started without arguments.
  std::ofstream(app) << "#!/bin/sh\necho \"$# $0\" > '" << record.string() << "'\n";
  ::chmod(app.c_str(), 0755);
  OpenBundledPanelApp();
  std::string started;
  // The shell creates the record before echo fills it. Reading a line from the still empty file
  // fails, so the wait goes on until there is text.
  ASSERT_TRUE(Testing::WaitUntil([&] {
    std::ifstream file(record);
    return static_cast<bool>(std::getline(file, started));
  }));
  // The name with its blanks arrived as one word: no shell split it.
  EXPECT_EQ(started, "0 " + app.string());
  // GLib reaped what it started: no child of ours is left as a zombie.
  errno = 0;
  // With no children at all the call fails with ECHILD; a child still running would give 0
  // instead. It looks at all children of the process, so one left by an earlier test would fail
  // here too.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

class PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Testing::IsToolAvailable("Xvfb") || !Testing::IsToolAvailable("xclip")) {
      GTEST_SKIP() << "Xvfb or xclip is not installed";
    }
    _xvfb = std::make_unique<Testing::XvfbServer>();
    ASSERT_TRUE(_xvfb->IsRunning()) << "Xvfb did not start";
    ::setenv("DISPLAY", _xvfb->Display().c_str(), 1);
    _queue = CreateMainQueueUp();
  }
  // Also runs after a skipped SetUp, when both pointers are still null. The queue goes before the
  // X server that code on it may be using.
  void TearDown() override {
    _queue.reset();
    _xvfb.reset();
  }

  std::unique_ptr<Testing::XvfbServer> _xvfb;
  std::unique_ptr<MainQueue> _queue;
};

TEST_F(PasteboardTest, ReadsTheClipboardTextInEveryForm) {
  struct Case {
    const char* name;
    std::string content;
    const char* target;
    std::string expected;
  };
  std::string large(3 * 1024 * 1024, 'x');
  // A changing letter every 1000 bytes ("a" at 0, "b" at 1000) lets pieces joined in the wrong
  // order show up, which a uniform text would hide.
  for (std::size_t i = 0; i < large.size(); i += 1000) large[i] = static_cast<char>('a' + (i / 1000) % 26);
  // The literals are split before "e" because a hex escape takes every hex digit that follows, and
  // "e" is one.
  const Case cases[] = {
      {"UTF-8 text", "Gr\xC3\xBC\xC3\x9F" "e, \xE2\x9C\x93 stream key", "UTF8_STRING",
       "Gr\xC3\xBC\xC3\x9F" "e, \xE2\x9C\x93 stream key"},
      // More than one request can carry: the owner sends it in pieces (INCR).
      {"large text", large, "UTF8_STRING", large},
      {"Latin-1 only", "Gr\xFC\xDF" "e", "STRING", "Gr\xC3\xBC\xC3\x9F" "e"},
  };
  gchar* folder = g_dir_make_tmp("tamsel-clip-XXXXXX", nullptr);
  fs::path input = fs::path(folder) / "input";
  g_free(folder);
  for (const Case& testCase : cases) {
    std::ofstream(input, std::ios::binary | std::ios::trunc) << testCase.content;
    // With -quiet xclip stays in the foreground, so the process started here is itself the
    // clipboard's owner.
    Testing::SpawnedProcess owner(
        {"xclip", "-quiet", "-selection", "clipboard", "-target", testCase.target, "-in", input.string()},
        {"DISPLAY=" + _xvfb->Display()});
    ASSERT_TRUE(owner.IsStarted());
    std::string text;
    // xclip takes the clipboard some time after it starts, so the read is repeated until the text
    // fits. The checks below report a time-out, which is why the result is not used.
    Testing::WaitUntil([&] { return (text = MakePasteboardText()) == testCase.expected; });
    EXPECT_EQ(text.size(), testCase.expected.size()) << testCase.name;
    EXPECT_TRUE(text == testCase.expected) << testCase.name;
  }
  fs::remove_all(input.parent_path());
}

TEST_F(PasteboardTest, EmptyWithoutOwnerAndWhenTheOwnerDoesNotAnswer) {
  EXPECT_EQ(MakePasteboardText(), "");
  // An owner that never answers: the read gives up after its time-out.
  xcb_connection_t* silent = xcb_connect(_xvfb->Display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(silent));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(silent)).data;
  xcb_window_t window = xcb_generate_id(silent);
  // The window is never mapped; it exists only because a selection needs a window as its owner.
  // Nothing reads this connection's events, so the request for the text stays unanswered.
  xcb_create_window(silent, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
  xcb_intern_atom_reply_t* clipboard =
      xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
  xcb_set_selection_owner(silent, window, clipboard->atom, XCB_CURRENT_TIME);
  // A round trip: the server has made us the owner before the plug-in's connection asks.
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(silent, xcb_get_selection_owner(silent, clipboard->atom), nullptr);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->owner, window);
  std::free(owner);
  std::free(clipboard);
  Testing::LogCapture log;
  EXPECT_EQ(MakePasteboardText(), "");
  EXPECT_TRUE(log.Contains("did not answer in time"));
  xcb_disconnect(silent);
}

// Without the fixture there is no X server. DISPLAY stays unset for the rest of the process, and
// PasteboardTest sets its own in SetUp.
TEST(PasteboardWithoutDisplayTest, EmptyWithoutADisplay) {
  ::unsetenv("DISPLAY");
  auto queue = CreateMainQueueUp();
  EXPECT_EQ(MakePasteboardText(), "");
}

}  // namespace
}  // namespace Tamsel
