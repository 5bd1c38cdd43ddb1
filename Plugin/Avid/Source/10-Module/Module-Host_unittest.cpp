// The editor asks the device for its control panel. The hub, the host handler with its device and
// the control server are the real ones; the other components are recording fakes. Every panel talks
// to the control port, so one is opened, or pointed to, only where the plug-in's own server holds
// that port; where another program holds it, the user is told instead.
#include <glib.h>
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "01-Base1/MiscFuncs2-Linux.h"
#include "06-Common/WebServer.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "08-HostHandler-Avid/ProductIds-Avid.h"
#include "10-Module/ModuleFactories.h"
#include "10-Module/ModuleTestFakes.h"
#include "ACF/ACFPtr.h"
#include "ACF/IACFSingleton.h"
#include "FakeHost/FakeErrLog.h"
#include "FakeHost/FakeHostUnknown.h"
#include "FakeHost/FakeObject.h"
#include "FakeHost/FakeSingletonManager.h"
#include "HWSDK/IHw_Control.h"
#include "HWSDK/IPlugin_Setup.h"
#include "HWcommon/IHw_Instance.h"
#include "HWcommon/IHw_InstanceEnumeration.h"
#include "Support/DesktopServices.h"
#include "Support/FixedPortLock.h"

namespace {

std::atomic<const char*> sEditorVersionQ = nullptr;

}  // namespace

// The editor publishes its version through a function of its executable; this test program plays
// it (it is linked with ENABLE_EXPORTS).
extern "C" __attribute__((visibility("default"))) const char* OpenIOHost_GetEditorVersion() {
  return sEditorVersionQ.load();
}

namespace Tamsel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Testing::ShownAlert;

constexpr const char* kEditorWithoutInProcessPanels = "22.12";
constexpr const char* kEditorWithInProcessPanels = "24.2";

const ShownAlert kControlServerUnavailableAlert{
    "alert", AlertStyle::Error, "Control Panel Unavailable",
    "Another program is using port 62015, which the Tamsel plugin needs for its control panel. Please quit that "
    "program, then restart Avid Media Composer.",
    std::nullopt};
const ShownAlert kConfigureHint{"alert", AlertStyle::Information, "",
                                "To control the Tamsel plugin please select Tools > Tamsel in the main menu.",
                                std::nullopt};

template <typename Face>
ACFPtr<Face> Query(IACFUnknown* object, const acfUID& iid) {
  ACFPtr<Face> face;
  EXPECT_EQ(object->QueryInterface(iid, face.outVoidArg()), ACF_OK);
  return face;
}

// A bundle of the test's own whose panel application only notes that it was started.
class RecordingBundle {
 public:
  RecordingBundle() {
    gchar* folder = g_dir_make_tmp("tamsel-panel-XXXXXX", nullptr);
    _folder = folder;
    g_free(folder);
    const fs::path bundle = _folder / "OpenIO_Tamsel.acf";
    fs::create_directories(bundle / "Contents/Resources");
    const fs::path app = bundle / "Contents/Resources/Tamsel OpenIO Panel.app";
    std::ofstream(app) << "#!/bin/sh\necho started >> '" << (_folder / "starts").string() << "'\n";
    ::chmod(app.c_str(), 0755);
    SetBundlePathForTesting(bundle.c_str());
  }
  ~RecordingBundle() {
    SetBundlePathForTesting(nullptr);
    std::error_code error;
    fs::remove_all(_folder, error);
  }

  // How often the panel application was started so far.
  int StartCount() const {
    std::ifstream file(_folder / "starts");
    int count = 0;
    for (std::string line; std::getline(file, line);) ++count;
    return count;
  }

 private:
  fs::path _folder;
};

std::string MakeTemporaryFolder() {
  gchar* folder = g_dir_make_tmp("tamsel-other-XXXXXX", nullptr);
  std::string path = folder ? folder : "";
  g_free(folder);
  return path;
}

// A program other than the plug-in that holds the control port: Python's HTTP server, serving an
// empty folder.
class OtherProgramOnTheControlPort {
 public:
  OtherProgramOnTheControlPort()
      : _folder(MakeTemporaryFolder()),
        _process({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", _folder,
                  std::to_string(kWebServerPort)}) {
    // It says so once it listens.
    _isListening = _process.ReadLine(20000).find("Serving HTTP") != std::string::npos;
  }
  ~OtherProgramOnTheControlPort() {
    _process.Stop();
    g_rmdir(_folder.c_str());
  }
  bool IsListening() const { return _isListening; }

 private:
  std::string _folder;
  Testing::SpawnedProcess _process;
  bool _isListening = false;
};

// The plug-in started by the editor, and the editor's request to open its control panel, made the
// way the editor makes it: through the device it acquired from the plug-in's component.
class PluginInEditor {
 public:
  explicit PluginInEditor(Testing::ModuleFakes& fakes) {
    ModuleFactories factories = fakes.MakeFactories();
    factories.createHostHandlerUp = CreateHostHandlerUp;
    factories.createWebServerUp = [](WebServerDelegate* delegate) { return CreateWebServerUp(delegate); };
    _module = CreateModuleUp(_host.get(), &_host->SingletonManager(), std::move(factories));
  }

  ~PluginInEditor() {
    _module.reset();
    _host->SingletonManager().ReleaseAll();
  }

  ACFRESULT OpenControlPanel() {
    ACFPtr<IACFUnknown> component;
    EXPECT_EQ(_host->SingletonManager().GetSingleton(ACFCompID_OpenIO_Tamsel_Component, IID_IACFUnknown,
                                                     component.outVoidArg()),
              ACF_OK);
    auto singleton = Query<IACFSingleton>(component.get(), IID_IACFSingleton);
    auto setup = Query<HWSDK::IPlugin_Setup>(component.get(), IID_IPlugin_Setup);
    auto enumeration = Query<HWcommon::IHw_InstanceEnumeration>(component.get(), IID_IHw_InstanceEnumeration);
    EXPECT_EQ(singleton->Init(), ACF_OK);
    EXPECT_EQ(setup->Construct(_errLog.get()), ACF_OK);
    ACFPtr<HWcommon::IHw_Instance> instance;
    EXPECT_EQ(enumeration->GetHwInstance(0, instance.outArg()), ACF_OK);
    EXPECT_EQ(enumeration->SelectHwInstance(instance.get()), ACF_OK);
    ACFPtr<HWSDK::IHw_Control> control;
    EXPECT_EQ(setup->GetHwControl(control.outArg()), ACF_OK);

    const ACFRESULT result = control->OpenYourControlPanel(0, 0);

    control = nullptr;
    EXPECT_EQ(setup->Disconnect(), ACF_OK);
    EXPECT_EQ(singleton->Term(), ACF_OK);
    EXPECT_THAT(_errLog->ErrorTexts(), IsEmpty());
    return result;
  }

 private:
  ACFPtr<FakeHost::FakeHostUnknown> _host = FakeHost::MakeFake<FakeHost::FakeHostUnknown>();
  ACFPtr<FakeHost::FakeErrLog> _errLog = FakeHost::MakeFake<FakeHost::FakeErrLog>();
  std::unique_ptr<Module> _module;
};

TEST(ModulePanelTest, APanelOpensOnlyWhereThePluginsOwnServerHoldsTheControlPort) {
  Testing::FixedPortLock portLock(kWebServerPort);
  RecordingBundle bundle;
  struct Case {
    const char* name;
    bool otherProgramHoldsPort;
    const char* editorVersion;
    std::vector<ShownAlert> alerts;
    int panelStarts;  // in total, once the case has run
  };
  // The only case that starts the panel application comes last, so that a start where none belongs
  // would have shown by the time it is counted.
  const Case cases[] = {
      {"port taken, companion application", true, kEditorWithoutInProcessPanels, {kControlServerUnavailableAlert}, 0},
      {"port taken, the editor's own panel", true, kEditorWithInProcessPanels, {kControlServerUnavailableAlert}, 0},
      {"port free, the editor's own panel", false, kEditorWithInProcessPanels, {kConfigureHint}, 0},
      {"port free, companion application", false, kEditorWithoutInProcessPanels, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sEditorVersionQ = c.editorVersion;
    std::unique_ptr<OtherProgramOnTheControlPort> otherProgram;
    if (c.otherProgramHoldsPort) {
      otherProgram = std::make_unique<OtherProgramOnTheControlPort>();
      ASSERT_TRUE(otherProgram->IsListening()) << "python3's HTTP server did not start on the control port";
    }
    Testing::ModuleFakes fakes;
    {
      PluginInEditor plugin(fakes);
      EXPECT_THAT(fakes.HostReports(),
                  ElementsAre(c.otherProgramHoldsPort ? "ControlServerPort(0)" : "ControlServerPort(62015)"));
      EXPECT_EQ(plugin.OpenControlPanel(), ACF_OK);
    }
    EXPECT_EQ(fakes.ShownAlerts(), c.alerts);
    if (c.panelStarts > 0) {
      EXPECT_TRUE(Testing::WaitUntil([&] { return bundle.StartCount() >= c.panelStarts; }));
    }
    EXPECT_EQ(bundle.StartCount(), c.panelStarts);
  }
  sEditorVersionQ = nullptr;
}

}  // namespace
}  // namespace Tamsel
