/*
 * Drives the one Component the way the editor would: creation, Construct, selection of an
 * instance, GetHwControl, Disconnect and release. The test host supplies the container and the
 * error log and can make calls fail, while a recording delegate notes each device control passed
 * on. SetUp makes a fresh component, and TearDown checks that its last reference went and that the
 * host got its objects back. Construct has to come before the selection, and the selection before
 * GetHwControl.
 */
#include "08-HostHandler-Avid/Component-Avid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "01-Base1/Check.h"
#include "08-HostHandler-Avid/HostHandlerTestHost-Avid.h"
#include "ACF/ErrorHelper.h"
#include "Support/LogCapture.h"

namespace Tamsel::Avid {
namespace {

using Testing::TestHost;

// Keeps raw pointers and takes no reference, so recording a device control leaves alone the
// reference count that a test below compares with 5. A null entry marks the moment the control was
// withdrawn.
class RecordingComponentDelegate final : public ComponentDelegate {
 public:
  void Component_SetDeviceControlQ(DeviceControl* deviceControlQ) override { calls.push_back(deviceControlQ); }
  std::vector<DeviceControl*> calls;
};

// A component made as the host handler makes it, with the faces the editor uses.
class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Component::ACFCreate(host.Unknown(), nullptr, IID_IACFUnknown, unknown.outVoidArg()), ACF_OK);
    ASSERT_EQ(unknown->QueryInterface(IID_IPlugin_Setup, setup.outVoidArg()), ACF_OK);
    ASSERT_EQ(unknown->QueryInterface(IID_IHw_InstanceEnumeration, enumeration.outVoidArg()), ACF_OK);
    Component::GetSingletonInstance()->SetDelegateQ(&delegate);
  }

  // The delegate is cleared while the component still lives, so its destruction reports nothing to
  // the recorder. The faces must be dropped before the singleton is looked up, because each one
  // keeps the component alive. Nulling them also leaves the fixture ready for another SetUp, which
  // GetHwControlResults calls by hand.
  void TearDown() override {
    if (Component* component = Component::GetSingletonInstanceQ()) component->SetDelegateQ(nullptr);
    setup = nullptr;
    enumeration = nullptr;
    unknown = nullptr;
    ReleaseErrorHelper();
    EXPECT_EQ(Component::GetSingletonInstanceQ(), nullptr);
    EXPECT_TRUE(host.AllReleasedButOwn()) << host.Describe();
  }

  // Construct, then select the instance at `index` of the editor's container.
  void ConstructAndSelect(uint32_t index = 0) {
    ASSERT_EQ(setup->Construct(host.ErrLog()), ACF_OK);
    ACFPtr<HWcommon::IHw_Instance> instance;
    ASSERT_EQ(enumeration->GetHwInstance(index, instance.outArg()), ACF_OK);
    ASSERT_EQ(enumeration->SelectHwInstance(instance.get()), ACF_OK);
  }

  // Declared first and so destroyed last, after the pointers below have let go of what the host
  // made.
  TestHost host;
  Testing::LogCapture log;
  RecordingComponentDelegate delegate;
  ACFPtr<IACFUnknown> unknown;
  ACFPtr<HWSDK::IPlugin_Setup> setup;
  ACFPtr<HWcommon::IHw_InstanceEnumeration> enumeration;
};

TEST_F(ComponentTest, ConstructRegistersTheInstanceOnce) {
  uint32_t count = 9;
  EXPECT_EQ(enumeration->GetNumHwInstances(&count), ACF_E_POINTER) << "no container before Construct";
  EXPECT_EQ(setup->Construct(nullptr), ACF_E_POINTER);

  ASSERT_EQ(setup->Construct(host.ErrLog()), ACF_OK);
  // The repeat succeeds but must add nothing: the container still holds one instance.
  ASSERT_EQ(setup->Construct(host.ErrLog()), ACF_OK);
  auto instances = host.Container()->Instances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_STREQ(instances[0]->GetFamilyName(), "TamselOpenIOFamily");
  EXPECT_STREQ(instances[0]->GetModelName(), "Tamsel");
  EXPECT_EQ(instances[0]->FileName(), "OpenIO_Tamsel.acf");
  EXPECT_EQ(instances[0]->Reserved(), 0);
  EXPECT_EQ(instances[0]->ComponentId(), ACFCompID_OpenIO_Tamsel_Component);

  // After the second Construct the instance is still there to be selected.
  ASSERT_EQ(enumeration->GetNumHwInstances(&count), ACF_OK);
  EXPECT_EQ(count, 1u);
}

TEST_F(ComponentTest, AFailedRegistrationIsTriedAgain) {
  host.Container()->SetAddResult(ACF_E_FAIL);
  EXPECT_EQ(setup->Construct(host.ErrLog()), ACF_E_FAIL);
  // One failed addition leaves two entries from a single Construct. The retry below has to call
  // the container again instead of taking the hardware as already listed.
  EXPECT_EQ(host.ErrorTexts(), (std::vector<std::string>{"Error Code: result", "Error Code: result"}));
  host.Container()->SetAddResult(ACF_OK);
  ASSERT_EQ(setup->Construct(host.ErrLog()), ACF_OK);
  EXPECT_EQ(host.Container()->Instances().size(), 1u);
  EXPECT_EQ(host.Container()->AddCallCount(), 2) << "one failed addition, one that added";
}

TEST_F(ComponentTest, AContainerTheEditorCannotMakeIsReported) {
  host.FailCreation(ACFCompID_HwInstanceContainer, ACF_E_OUTOFMEMORY);
  EXPECT_EQ(setup->Construct(host.ErrLog()), ACF_E_OUTOFMEMORY);
  EXPECT_EQ(host.ErrorTexts(), (std::vector<std::string>{"Error Code: result"}));
}

TEST_F(ComponentTest, SingletonStatusGoesMadeStartedEnded) {
  ACFPtr<IACFSingleton> singleton;
  ASSERT_EQ(unknown->QueryInterface(IID_IACFSingleton, singleton.outVoidArg()), ACF_OK);
  EXPECT_EQ(singleton->GetStatus(), 0);
  EXPECT_EQ(singleton->Init(), ACF_OK);
  EXPECT_EQ(singleton->GetStatus(), 2);
  EXPECT_EQ(singleton->Term(), ACF_OK);
  EXPECT_EQ(singleton->GetStatus(), 4);
  void* face = nullptr;
  // The component has no control face of its own; the control is reached through GetHwControl
  // instead.
  EXPECT_EQ(unknown->QueryInterface(IID_IHw_Control, &face), ACF_E_NOINTERFACE);
}

TEST_F(ComponentTest, ASecondComponentIsRefusedWhileOneLives) {
  ACFPtr<IACFUnknown> second;
  // The failed check reaches the caller as an exception, so the out pointer stays empty and the
  // first component remains the live one.
  EXPECT_THROW(Component::ACFCreate(host.Unknown(), nullptr, IID_IACFUnknown, second.outVoidArg()), CheckException);
  EXPECT_TRUE(second.isNull());
  EXPECT_EQ(Component::GetSingletonInstanceQ(), Component::GetSingletonInstance());
}

TEST_F(ComponentTest, GetHwControlResults) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ACFRESULT expected;
    std::vector<std::string> errorTexts;
    const char* logLine;
  };
  const Case cases[] = {
      {"no selected instance", [&] { ASSERT_EQ(setup->Construct(host.ErrLog()), ACF_OK); }, ACF_E_POINTER,
       {"Can't get Hw Control because there is no Selected HwInstance."},
       "Tamsel::Avid::Component::GetHwControl: Error: No selected hw instance"},
      {"another plug-in's instance",
       [&] {
         // Added before Construct, this instance takes index 0 and the plug-in's own index 1. With
         // 0 selected, AcquireDeviceControl refuses the family name, which is logged once there
         // and once more by the component: two texts for one call.
         host.Container()->AddHwInstance("OtherFamily", "Tamsel", "Other.acf", 0, acfUID{});
         ConstructAndSelect(0);
       },
       ACF_E_INVALIDARG, {"Error Code: ACF_E_INVALIDARG", "Error Code: result"},
       "Tamsel::Avid::Component::GetHwControl: Error: Could not acquire device control (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh component.
    TearDown();
    // The host outlives the component here, so its container and its errors carry over from the
    // earlier case unless emptied.
    host.Container()->Clear();
    host.ClearErrors();
    log.Clear();
    delegate.calls.clear();
    SetUp();
    c.arrange();
    // Drops what the arrangement logged, which leaves the entries of GetHwControl to compare.
    host.ClearErrors();
    ACFPtr<HWSDK::IHw_Control> control;
    EXPECT_EQ(setup->GetHwControl(control.outArg()), c.expected);
    EXPECT_TRUE(control.isNull());
    EXPECT_EQ(host.ErrorTexts(), c.errorTexts);
    EXPECT_TRUE(log.Contains(c.logLine));
    EXPECT_TRUE(delegate.calls.empty()) << "no device control was made";
  }
  // The component made for the last case is still in place; the framework's own TearDown releases
  // it.
  EXPECT_EQ(setup->GetHwControl(nullptr), ACF_E_POINTER);
}

TEST_F(ComponentTest, TwoRequestsShareOneControlAndTellTheDelegateOnce) {
  ConstructAndSelect();
  ACFPtr<HWSDK::IHw_Control> first, second;
  ASSERT_EQ(setup->GetHwControl(first.outArg()), ACF_OK);
  ASSERT_EQ(setup->GetHwControl(second.outArg()), ACF_OK);
  EXPECT_EQ(first.get(), second.get());
  ASSERT_EQ(delegate.calls.size(), 1u);
  EXPECT_EQ(static_cast<HWSDK::IHw_Control*>(delegate.calls[0]), first.get());
  // The component's two references and the two handed out.
  EXPECT_EQ(first->AddRef(), 5u);
  // Undoes the probing AddRef, which was itself the fifth reference: 2 + 2 + 1.
  first->Release();

  ASSERT_EQ(setup->Disconnect(), ACF_OK);
  EXPECT_EQ(delegate.calls, (std::vector<DeviceControl*>{delegate.calls[0], nullptr}));
  ASSERT_EQ(setup->Disconnect(), ACF_OK);
  EXPECT_EQ(delegate.calls.size(), 2u) << "a second Disconnect tells no one";
}

TEST_F(ComponentTest, NamesThatDifferByOneByteAreRefused) {
  // The editor selects an instance whose model name differs from the control's by one byte: the
  // control is made for the family, the comparison refuses it.
  host.Container()->AddHwInstance("TamselOpenIOFamily", "Tamsel ", "Other.acf", 0, acfUID{});
  // Index 0 is the instance added ahead of Construct. AcquireDeviceControl compares the family but
  // not the model, so the trailing space in the model name does not stop the control from being
  // made.
  ConstructAndSelect(0);
  host.ClearErrors();
  ACFPtr<HWSDK::IHw_Control> control;
  // The device control serves the selected instance itself, so the names match.
  ASSERT_EQ(setup->GetHwControl(control.outArg()), ACF_OK);
  control = nullptr;

  // Now select our own instance: the control made for the other one no longer matches.
  ACFPtr<HWcommon::IHw_Instance> ours;
  ASSERT_EQ(enumeration->GetHwInstance(1, ours.outArg()), ACF_OK);
  ASSERT_EQ(enumeration->SelectHwInstance(ours.get()), ACF_OK);
  EXPECT_EQ(setup->GetHwControl(control.outArg()), ACF_E_UNEXPECTED);
  EXPECT_TRUE(log.Contains("Tamsel::Avid::Component::GetHwControl: Error: Family/model names don't match"));
  EXPECT_EQ(host.ErrorTexts(), (std::vector<std::string>{"Error Code: ACF_E_UNEXPECTED"}));
  EXPECT_EQ(delegate.calls.size(), 1u) << "the control stays with the component";
}

TEST_F(ComponentTest, DestructionDisconnectsAndReleasesTheEditorsObjects) {
  ConstructAndSelect();
  ACFPtr<HWSDK::IHw_Control> control;
  ASSERT_EQ(setup->GetHwControl(control.outArg()), ACF_OK);
  control = nullptr;
  ASSERT_EQ(delegate.calls.size(), 1u);
  // The component still holds the control at this point and Disconnect was not called, so its
  // destruction has to let go of it.
  Component::GetSingletonInstance()->SetDelegateQ(nullptr);
  // TearDown lets go of the component and checks that the editor's objects all came back.
}

}  // namespace
}  // namespace Tamsel::Avid
