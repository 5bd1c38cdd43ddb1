// The entry points, in front of a stand-in hub that this file defines in place of the real one.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "08-HostHandler-Avid/ProductIds-Avid.h"
#include "10-Module/Module.h"
#include "ACF/ACFPluginExports.h"
#include "ACF/ACFPtr.h"
#include "ACF/CACFUnknown.h"
#include "FakeHost/FakeDefinitions.h"
#include "FakeHost/FakeHostUnknown.h"
#include "FakeHost/FakeObject.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

// Calls the plug-in's exported ACF functions directly against a fake host and checks the result
// codes, the definitions handed out and which objects stay alive. ACFStartup gets its hub from the
// CreateModuleUp defined here, which notes each hub it makes in sHubs, so the tests can follow
// starts and shut-downs from outside. That record is global: the fixture clears it before each
// test and shuts the plug-in down afterwards, which must also succeed where no hub was started.
struct StandInHubs {
  int made = 0;
  int alive = 0;
  // Good for one start only: CreateModuleUp clears it as it reads it.
  bool failNext = false;
  // Kept for comparing addresses; it holds no reference, so it does not disturb the manager's
  // count.
  IACFSingletonManager* lastSingletonManager = nullptr;
};
StandInHubs sHubs;

class StandInHub final : public Module {
 public:
  StandInHub() { ++sHubs.alive; }
  ~StandInHub() override { --sHubs.alive; }
};

}  // namespace

// Outside the unnamed namespace on purpose: it needs external linkage for the entry points to link
// against it.
std::unique_ptr<Module> CreateModuleUp(IACFUnknown* /*unknownHost*/, IACFSingletonManager* singletonManager) {
  // Throws before anything is counted, so a failed start changes neither made nor
  // lastSingletonManager.
  if (std::exchange(sHubs.failNext, false)) throw std::runtime_error("the start-up failed");
  ++sHubs.made;
  sHubs.lastSingletonManager = singletonManager;
  return std::make_unique<StandInHub>();
}

namespace {

using FakeHost::FakeComponentDefinition;
using FakeHost::FakeHostUnknown;
using FakeHost::FakePluginDefinition;
using FakeHost::MakeFake;

class EntryPointsTest : public ::testing::Test {
 protected:
  // The previous test's TearDown has ended its hub by now. Clearing the record under a living hub
  // would let its destructor take alive to -1.
  void SetUp() override { sHubs = {}; }
  void TearDown() override { EXPECT_EQ(ACFShutdown(), ACF_OK); }

  // GoogleTest builds a new fixture for each test, so creation counts and overrides never carry
  // over. The host is released only after TearDown, so it outlives the hub.
  ACFPtr<FakeHostUnknown> _host = MakeFake<FakeHostUnknown>();
};

TEST_F(EntryPointsTest, RegisterPluginDescribesTheBundle) {
  ACFPtr<IACFPluginDefinition> definition;
  ASSERT_EQ(ACFRegisterPlugin(_host.get(), definition.outArg()), ACF_OK);
  ASSERT_FALSE(definition.isNull());
  // The cast relies on the fake host's factory having made the definition.
  auto* fake = static_cast<FakePluginDefinition*>(definition.get());
  auto plugin = fake->PluginValues();
  ASSERT_TRUE(plugin.has_value());
  EXPECT_EQ(plugin->moduleId, MID_OpenIO_Tamsel);
  EXPECT_EQ(plugin->versionMajor, 2);
  EXPECT_EQ(plugin->versionMinor, 0);
  EXPECT_EQ(plugin->vendorName, L"Tamsel");
  EXPECT_EQ(plugin->vendorId, ACFVendorID_OpenIO_Tamsel);
  EXPECT_EQ(plugin->companyName, L"Tamsel Ltd.");
  EXPECT_EQ(plugin->pluginKind, 1);
  EXPECT_EQ(plugin->pluginFlags, 1);
  auto attributes = fake->Attributes();
  // Must stop the test on a mismatch, since attributes[0] is read next.
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0].attributeId, ACFATTR_Definition_Description);
  EXPECT_EQ(attributes[0].typeId, ACFTypeID_UnicodeString);
  EXPECT_EQ(attributes[0].valueLength, -1);
  EXPECT_EQ(attributes[0].text, L"Tamsel Open I/O Plugin");
}

TEST_F(EntryPointsTest, RegisterComponentDescribesTheOneSingleton) {
  ACFPtr<IACFComponentDefinition> definition;
  ASSERT_EQ(ACFRegisterComponent(_host.get(), 0, definition.outArg()), ACF_OK);
  ASSERT_FALSE(definition.isNull());
  auto component = static_cast<FakeComponentDefinition*>(definition.get())->ComponentValues();
  ASSERT_TRUE(component.has_value());
  EXPECT_EQ(component->componentId, ACFCompID_OpenIO_Tamsel_Component);
  EXPECT_EQ(component->componentType, ACFCompType_HWSDKPluginSetup);
  EXPECT_EQ(component->versionMajor, 2);
  EXPECT_EQ(component->versionMinor, 0);
  EXPECT_EQ(component->classId, CLSID_OpenIO_Tamsel_Component);
  EXPECT_EQ(component->implementationKind, L"SimpleSingletonWithoutFactory");
}

TEST_F(EntryPointsTest, RegistrationRefusesBadArgumentsWithoutTouchingTheHost) {
  ACFPtr<IACFPluginDefinition> plugin;
  ACFPtr<IACFComponentDefinition> component;
  EXPECT_EQ(ACFRegisterPlugin(nullptr, plugin.outArg()), ACF_E_POINTER);
  EXPECT_EQ(ACFRegisterPlugin(_host.get(), nullptr), ACF_E_POINTER);
  EXPECT_EQ(ACFRegisterComponent(nullptr, 0, component.outArg()), ACF_E_POINTER);
  EXPECT_EQ(ACFRegisterComponent(_host.get(), 0, nullptr), ACF_E_POINTER);
  EXPECT_EQ(ACFRegisterComponent(_host.get(), 1, component.outArg()), ACF_E_INVALIDARG);
  EXPECT_TRUE(component.isNull());
  // Zero creations show that the arguments, the index included, are checked before the host's
  // factory is asked for anything.
  EXPECT_EQ(_host->Factory().CreatedCount(ACFCompID_ComponentDefinition), 0);
  EXPECT_EQ(_host->Factory().CreatedCount(ACFCompID_PluginDefinition), 0);
}

TEST_F(EntryPointsTest, AFactoryThatFailsOrMakesNothingFailsTheRegistration) {
  // The factory's own code is not passed on: ACF_E_OUTOFMEMORY from the factory comes out of both
  // entry points as ACF_E_UNEXPECTED.
  struct Case {
    ACFRESULT creation;
    ACFRESULT expected;
  };
  // A failure is a failed check; a success without an object is a null pointer.
  for (Case c : {Case{ACF_E_OUTOFMEMORY, ACF_E_UNEXPECTED}, Case{ACF_OK, ACF_E_POINTER}}) {
    _host->Factory().OverrideCreation(ACFCompID_PluginDefinition, c.creation);
    _host->Factory().OverrideCreation(ACFCompID_ComponentDefinition, c.creation);
    // New in each round, so the null checks below speak of this round alone.
    ACFPtr<IACFPluginDefinition> plugin;
    ACFPtr<IACFComponentDefinition> component;
    EXPECT_EQ(ACFRegisterPlugin(_host.get(), plugin.outArg()), c.expected);
    EXPECT_EQ(ACFRegisterComponent(_host.get(), 0, component.outArg()), c.expected);
    EXPECT_TRUE(plugin.isNull());
    EXPECT_TRUE(component.isNull());
    _host->Factory().ClearOverrides();
  }
}

TEST_F(EntryPointsTest, NoClassFactory) {
  // Starts as a non-null address, so the null check below proves that the call cleared it.
  void* factory = &sHubs;
  EXPECT_EQ(ACFGetClassFactory(_host.get(), CLSID_OpenIO_Tamsel_Component, IID_IACFUnknown, &factory),
            ACF_CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(ACFGetClassFactory(nullptr, CLSID_OpenIO_Tamsel_Component, IID_IACFUnknown, &factory), ACF_E_INVALIDARG);
  EXPECT_EQ(ACFGetClassFactory(_host.get(), CLSID_OpenIO_Tamsel_Component, IID_IACFUnknown, nullptr), ACF_E_INVALIDARG);
}

// Adds nothing to its base: merely existing is enough to hold back the unload.
class LiveObject final : public CACFUnknown {
 public:
  LiveObject() = default;
  ~LiveObject() override = default;
};

TEST_F(EntryPointsTest, UnloadWaitsForEveryObjectOfThePlugin) {
  EXPECT_EQ(ACFCanUnloadNow(nullptr), ACF_E_POINTER);
  EXPECT_EQ(ACFCanUnloadNow(_host.get()), ACF_OK);
  {
    // No hub is started in this test, so the refusal can only come from this object, and it ends
    // with the block.
    LiveObject object;
    EXPECT_EQ(ACFCanUnloadNow(_host.get()), ACF_E_FAIL);
  }
  EXPECT_EQ(ACFCanUnloadNow(_host.get()), ACF_OK);
}

TEST_F(EntryPointsTest, StartupMakesOneHubAndShutdownEndsIt) {
  EXPECT_EQ(ACFStartup(nullptr), ACF_E_INVALIDARG);
  EXPECT_EQ(ACFShutdown(), ACF_OK);  // without a hub

  ASSERT_EQ(ACFStartup(_host.get()), ACF_OK);
  EXPECT_EQ(sHubs.alive, 1);
  EXPECT_EQ(sHubs.lastSingletonManager, &_host->SingletonManager());
  // A second start is refused and leaves the first hub in place.
  EXPECT_EQ(ACFStartup(_host.get()), ACF_E_UNEXPECTED);
  // Tells a refusal from a replacement: a second hub built and then dropped would leave alive at 1
  // but made at 2.
  EXPECT_EQ(sHubs.made, 1);
  EXPECT_EQ(sHubs.alive, 1);

  EXPECT_EQ(ACFShutdown(), ACF_OK);
  EXPECT_EQ(sHubs.alive, 0);
  // After a shut-down the plug-in may start again.
  ASSERT_EQ(ACFStartup(_host.get()), ACF_OK);
  EXPECT_EQ(sHubs.made, 2);
  EXPECT_EQ(sHubs.alive, 1);
}

TEST_F(EntryPointsTest, AHostWithoutSingletonsStartsNothing) {
  ACFPtr<FakeHostUnknown> host = MakeFake<FakeHostUnknown>(FakeHostUnknown::Options{.offersSingletonManager = false});
  // The start still reports success, so only the count of hubs made shows that nothing was built.
  EXPECT_EQ(ACFStartup(host.get()), ACF_OK);
  EXPECT_EQ(sHubs.made, 0);
}

TEST_F(EntryPointsTest, AFailedStartLeavesNoHubAndReleasesTheManager) {
  // Taken before the start and compared afterwards, so the test need not know how many references
  // the host itself holds.
  uint32_t managerReferences = _host->SingletonManager().RefCount();
  sHubs.failNext = true;
  Testing::LogCapture log;
  // The exception must not leave the exported function; it arrives as the same code that a second
  // start gets.
  EXPECT_EQ(ACFStartup(_host.get()), ACF_E_UNEXPECTED);
  // The editor learns only the code: the log says why.
  EXPECT_TRUE(log.Contains("ACFStartup: Error: the start-up failed")) << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(sHubs.alive, 0);
  EXPECT_EQ(_host->SingletonManager().RefCount(), managerReferences);
  // Nothing of the failed start stands in the way of the next one.
  EXPECT_EQ(ACFStartup(_host.get()), ACF_OK);
  EXPECT_EQ(sHubs.alive, 1);
}

}  // namespace
}  // namespace Tamsel
