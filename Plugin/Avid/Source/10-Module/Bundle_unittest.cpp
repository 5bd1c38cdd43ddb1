// The plug-in as the editor loads it: the bundle's shared library opened with dlopen, started and
// shut down through its entry points with its real components, in a HOME of the test's own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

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

class PluginBundleTest : public ::testing::Test {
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

  // The plug-in's control server listens on the fixed port.
  Testing::FixedPortLock _portLock{62015};
  std::filesystem::path _home;
  void* _library = nullptr;
  EntryPoints _entryPoints;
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

}  // namespace
}  // namespace Tamsel
