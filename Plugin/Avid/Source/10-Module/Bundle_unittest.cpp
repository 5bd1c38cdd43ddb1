// The plug-in as the editor loads it: the bundle's shared library opened with dlopen, started and
// shut down through its entry points with its real components, in a HOME of the test's own.
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ACF/ACFPluginExports.h"
#include "ACF/ACFPtr.h"
#include "FakeHost/FakeHostUnknown.h"
#include "Support/FixedPortLock.h"

namespace Tamsel {
namespace {

struct EntryPoints {
  ACFRegisterPluginFunction registerPlugin = nullptr;
  ACFRegisterComponentFunction registerComponent = nullptr;
  ACFGetClassFactoryFunction getClassFactory = nullptr;
  ACFCanUnloadNowFunction canUnloadNow = nullptr;
  ACFStartupFunction startup = nullptr;
  ACFShutdownFunction shutdown = nullptr;
};

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamsel-bundle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    _home = pattern;
    // The plug-in reads its settings folder from HOME once, when it first needs it.
    ASSERT_EQ(::setenv("HOME", _home.c_str(), 1), 0);
    _library = ::dlopen(TAMSEL_BUNDLE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(_library, nullptr) << ::dlerror();
    Find(_entryPoints.registerPlugin, "ACFRegisterPlugin");
    Find(_entryPoints.registerComponent, "ACFRegisterComponent");
    Find(_entryPoints.getClassFactory, "ACFGetClassFactory");
    Find(_entryPoints.canUnloadNow, "ACFCanUnloadNow");
    Find(_entryPoints.startup, "ACFStartup");
    Find(_entryPoints.shutdown, "ACFShutdown");
  }

  void TearDown() override {
    if (_library != nullptr) ::dlclose(_library);
    std::filesystem::remove_all(_home);
  }

  template <typename Function>
  void Find(Function& function, const char* name) {
    function = reinterpret_cast<Function>(::dlsym(_library, name));
    ASSERT_NE(function, nullptr) << name;
  }

  std::filesystem::path ConfigFilePath() const {
    return _home / ".config/Tamsel/Plugins/Avid Media Composer/Config.json";
  }

  std::filesystem::path _home;
  void* _library = nullptr;
  EntryPoints _entryPoints;
};

class PluginBundleTest : public BundleTest {
 protected:
  // The plug-in's control server listens on the fixed port.
  Testing::FixedPortLock _portLock{62015};
};

TEST_F(PluginBundleTest, TheEditorLoadsStartsAndShutsDownThePlugin) {
  ACFPtr<FakeHost::FakeHostUnknown> host = FakeHost::MakeFake<FakeHost::FakeHostUnknown>();
  ACFPtr<IACFPluginDefinition> plugin;
  ACFPtr<IACFComponentDefinition> component;
  ASSERT_EQ(_entryPoints.registerPlugin(host.get(), plugin.outArg()), ACF_OK);
  ASSERT_EQ(_entryPoints.registerComponent(host.get(), 0, component.outArg()), ACF_OK);
  EXPECT_EQ(_entryPoints.canUnloadNow(host.get()), ACF_OK);

  ASSERT_EQ(_entryPoints.startup(host.get()), ACF_OK);
  EXPECT_TRUE(std::filesystem::exists(ConfigFilePath()));
  EXPECT_EQ(host->SingletonManager().SingletonCount(), 1);
  // The editor holds the plug-in's component: the bundle must stay.
  EXPECT_EQ(_entryPoints.canUnloadNow(host.get()), ACF_E_FAIL);

  ASSERT_EQ(_entryPoints.shutdown(), ACF_OK);
  EXPECT_EQ(_entryPoints.canUnloadNow(host.get()), ACF_E_FAIL);
  host->SingletonManager().ReleaseAll();
  EXPECT_EQ(_entryPoints.canUnloadNow(host.get()), ACF_OK);
}

// The editor learns of a failed start only a result code: the log names the cause. Here the settings
// folder may not be searched (mode 000), as after a careless change of permissions.
TEST_F(BundleTest, AFailedStartNamesItsCauseInTheLog) {
  // The plug-in reads HOME once per process: the start runs in a process of its own, which makes
  // its own HOME in SetUp and removes it before it ends. It fails before the control server would
  // take its port.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path folder = ConfigFilePath().parent_path();
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
  // Root searches any folder: the plug-in then runs as a user without that right.
  constexpr uid_t kUnprivilegedId = 65534;
  const bool isRoot = ::geteuid() == 0;
  EXPECT_EXIT(
      {
        if (isRoot) {
          for (const auto& entry : std::filesystem::recursive_directory_iterator(_home)) {
            if (::lchown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId) != 0) ::_exit(2);
          }
          if (::chown(_home.c_str(), kUnprivilegedId, kUnprivilegedId) != 0 || ::setgroups(0, nullptr) != 0 ||
              ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) {
            ::_exit(2);
          }
        }
        ACFPtr<FakeHost::FakeHostUnknown> host = FakeHost::MakeFake<FakeHost::FakeHostUnknown>();
        const bool failed = _entryPoints.startup(host.get()) == ACF_E_UNEXPECTED;
        ::chmod(folder.c_str(), 0700);
        std::error_code error;
        std::filesystem::remove_all(_home, error);
        ::_exit(failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "ACFStartup: Error: filesystem error: status: Permission denied "
      "\\[/[^]]*/\\.config/Tamsel/Plugins/Avid Media Composer/Config\\.json\\]");
  ::chmod(folder.c_str(), 0700);
}

}  // namespace
}  // namespace Tamsel
