/*
 * Runs the fake host and the objects its factory creates through the calls a plug-in would make,
 * and checks results, recorded values and reference counts. Each test builds its own fakes. The
 * live count is process-wide, so leak checks compare it with a baseline taken before the test made
 * anything instead of with zero. Where a refused call must clear its out pointer, the pointer
 * starts out non-null so that the check can fail.
 */
#include "FakeHost/FakeHostUnknown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ACF/IACFString.h"
#include "FakeHost/FakeDefinitions.h"
#include "FakeHost/FakeString.h"
#include "FakeHost/FakeVideoFormat.h"
#include "HWSDK/INotifyParams_TOFCallback.h"
#include "HWSDK/IVideo_BasicFormat.h"

namespace Tamsel::FakeHost {
namespace {

using ::testing::ElementsAre;

// The two ids differ so that a check can tell a component id from a class id, as ClassIdOf needs
// below.
constexpr acfUID kComponentId = MakeAcfUID("00000000-0000-0000-0000-000000000001");
constexpr acfUID kClassId = MakeAcfUID("00000000-0000-0000-0000-000000000002");

// Creates without an outer object and returns the pointer that owns the new reference. The check
// is an EXPECT because a fatal gtest assertion can only be used in a function returning void;
// after a failure the caller gets whatever the factory left in the pointer.
template <typename T>
ACFPtr<T> Create(IACFComponentFactory& factory, const acfUID& componentId, const acfUID& iid) {
  ACFPtr<T> object;
  EXPECT_EQ(factory.CreateInstance(componentId, nullptr, iid, object.outVoidArg()), ACF_OK);
  return object;
}

TEST(FakeHostTest, EveryObjectIsReleasedAfterARoundTripThroughTheHost) {
  // Taken before the host exists, so the final comparison covers the host, its factory and
  // manager, and everything created through them.
  const int64_t baseline = FakeObject::LiveCount();
  {
    // The inner scope ends before the last check, so its pointers have given their references back
    // by then. Locals go in reverse order, which makes the host pointer the last to let go.
    ACFPtr<FakeHostUnknown> host = MakeFake<FakeHostUnknown>();
    ACFPtr<IACFComponentFactory> factory;
    ACFPtr<IACFSingletonManager> manager;
    ASSERT_EQ(host->QueryInterface(IID_IACFComponentFactory, factory.outVoidArg()), ACF_OK);
    ASSERT_EQ(host->QueryInterface(IID_IACFSingletonManager, manager.outVoidArg()), ACF_OK);

    auto text = Create<IACFString>(*factory, ACFCompID_ACFString, IID_IACFString);
    auto format = Create<HWSDK::IVideo_BasicFormat>(*factory, ACFCompID_HWSDKVideoFormat, IID_IVideo_BasicFormat);
    auto params = Create<HWSDK::INotifyParams_TOFCallback>(*factory, ACFCompID_NotifyParams_TOFCallback,
                                                           IID_INotifyParams_TOFCallback);
    auto plugin = Create<IACFPluginDefinition>(*factory, ACFCompID_PluginDefinition, IID_IACFPluginDefinition);
    auto component =
        Create<IACFComponentDefinition>(*factory, ACFCompID_ComponentDefinition, IID_IACFComponentDefinition);
    auto container = Create<HWcommon::IHw_InstanceEnumeration>(*factory, ACFCompID_HwInstanceContainer,
                                                               IID_IHw_InstanceEnumeration);
    // The second interface is asked of the container itself, not of the factory, which exercises
    // the container's own QueryInterface across its two interfaces.
    ACFPtr<HWcommon::IHw_InstanceAddition> addition;
    ASSERT_EQ(container->QueryInterface(IID_IHw_InstanceAddition, addition.outVoidArg()), ACF_OK);
    ASSERT_EQ(addition->AddHwInstance("Family", "Model", "Bundle.acf", 0, kComponentId), ACF_OK);

    // A singleton that holds the host, as the plug-in's component does: the manager's ReleaseAll
    // breaks the cycle.
    auto singleton = MakeFake<FakeString>("singleton");
    ASSERT_EQ(manager->RegisterSingleton(kComponentId, kClassId, singleton.get()), ACF_OK);
    ACFPtr<IACFString> found;
    // Registration went through the queried interface and the lookup goes through the host's
    // accessor, so a match also shows that both lead to the same manager.
    ASSERT_EQ(host->SingletonManager().GetSingleton(kComponentId, IID_IACFString, found.outVoidArg()), ACF_OK);
    EXPECT_EQ(found, static_cast<IACFString*>(singleton.get()));
    EXPECT_EQ(host->SingletonManager().ClassIdOf(kComponentId), kClassId);
    // The three references are the local pointer, the manager's entry and found. ReleaseAll drops
    // only the entry's, which leaves two.
    EXPECT_EQ(singleton->RefCount(), 3u);
    host->SingletonManager().ReleaseAll();
    EXPECT_EQ(singleton->RefCount(), 2u);
    // The locals still hold their objects here, so the count must be above the baseline; otherwise
    // the equality after the scope would prove nothing.
    EXPECT_GT(FakeObject::LiveCount(), baseline);
  }
  EXPECT_EQ(FakeObject::LiveCount(), baseline);
}

TEST(FakeHostTest, SingletonManagerCanBeLeftOut) {
  ACFPtr<FakeHostUnknown> host = MakeFake<FakeHostUnknown>(FakeHostUnknown::Options{.offersSingletonManager = false});
  // Points at itself merely to be non-null, so the nullptr check below shows that the refused
  // query cleared it.
  void* manager = &manager;
  EXPECT_EQ(host->QueryInterface(IID_IACFSingletonManager, &manager), ACF_E_NOINTERFACE);
  EXPECT_EQ(manager, nullptr);
  ACFPtr<IACFUnknown> self;
  EXPECT_EQ(host->QueryInterface(IID_IACFUnknown, self.outVoidArg()), ACF_OK);
  // A null out pointer is reported as ACF_E_POINTER even for an interface the host does answer,
  // because that check comes first.
  EXPECT_EQ(host->QueryInterface(IID_IACFUnknown, nullptr), ACF_E_POINTER);
}

TEST(FakeComponentFactoryTest, AnswersFailuresWithoutLeavingObjectsBehind) {
  const int64_t baseline = FakeObject::LiveCount();
  ACFPtr<FakeComponentFactory> factory = MakeFake<FakeComponentFactory>();
  // A second baseline with the factory alive: each failed creation must return to this count,
  // while the count from before the factory applies only once it is gone.
  const int64_t withFactory = FakeObject::LiveCount();
  struct Case {
    acfUID componentId;
    bool outer;
    acfUID iid;
    ACFRESULT expected;
  };
  // The rows cover an unknown component, an outer object on a component that is otherwise
  // available, and two known components asked for an interface that belongs to the other.
  const Case cases[] = {
      {kComponentId, false, IID_IACFUnknown, ACF_CLASS_E_CLASSNOTAVAILABLE},
      {ACFCompID_ACFString, true, IID_IACFString, ACF_E_INVALIDARG},
      {ACFCompID_ACFString, false, IID_IVideo_BasicFormat, ACF_E_NOINTERFACE},
      {ACFCompID_HWSDKVideoFormat, false, IID_IACFString, ACF_E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // Set afresh in each round, so a null left by the previous case cannot satisfy the check.
    void* out = &out;
    EXPECT_EQ(factory->CreateInstance(c.componentId, c.outer ? factory.get() : nullptr, c.iid, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(FakeObject::LiveCount(), withFactory);
  }
  // Two of the four rows asked for a string and failed, yet the count stays 0: refused requests
  // are not counted as creations.
  EXPECT_EQ(factory->CreatedCount(ACFCompID_ACFString), 0);
  // Drops the only reference to the factory, so anything it still owned must go with it for the
  // count to reach the baseline.
  factory = nullptr;
  EXPECT_EQ(FakeObject::LiveCount(), baseline);
}

TEST(FakeComponentFactoryTest, OverriddenCreationFailsOrSucceedsWithoutAnObject) {
  ACFPtr<FakeComponentFactory> factory = MakeFake<FakeComponentFactory>();
  factory->OverrideCreation(ACFCompID_ACFString, ACF_E_OUTOFMEMORY);
  // Overriding with ACF_OK gives a success that delivers no object, the case where a caller checks
  // the result but not the pointer.
  factory->OverrideCreation(ACFCompID_HWSDKVideoFormat, ACF_OK);
  void* out = &out;
  EXPECT_EQ(factory->CreateInstance(ACFCompID_ACFString, nullptr, IID_IACFString, &out), ACF_E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  // The first call left null here, so the pointer is made non-null again before the second check.
  out = &out;
  EXPECT_EQ(factory->CreateInstance(ACFCompID_HWSDKVideoFormat, nullptr, IID_IVideo_BasicFormat, &out), ACF_OK);
  EXPECT_EQ(out, nullptr);

  factory->ClearOverrides();
  // The returned pointers are dropped at once, so the 2 expected below counts creations and not
  // living strings. The overridden string request above is not part of it.
  Create<IACFString>(*factory, ACFCompID_ACFString, IID_IACFString);
  Create<IACFString>(*factory, ACFCompID_ACFString, IID_IACFString);
  EXPECT_EQ(factory->CreatedCount(ACFCompID_ACFString), 2);
}

TEST(FakeComponentFactoryTest, HandsOutOneSharedInstanceContainer) {
  ACFPtr<FakeComponentFactory> factory = MakeFake<FakeComponentFactory>();
  auto first = Create<HWcommon::IHw_InstanceEnumeration>(*factory, ACFCompID_HwInstanceContainer,
                                                         IID_IHw_InstanceEnumeration);
  auto second = Create<HWcommon::IHw_InstanceAddition>(*factory, ACFCompID_HwInstanceContainer,
                                                       IID_IHw_InstanceAddition);
  // Added through one pointer and counted through the other, so a count of 1 shows that both reach
  // the same container.
  ASSERT_EQ(second->AddHwInstance("Family", "Model", "Bundle.acf", 0, kComponentId), ACF_OK);
  uint32_t count = 0;
  EXPECT_EQ(first->GetNumHwInstances(&count), ACF_OK);
  EXPECT_EQ(count, 1u);
  // first and second hold two of the three references; the third stays with the factory, which
  // keeps the container between requests.
  EXPECT_EQ(factory->InstanceContainer().RefCount(), 3u);
}

TEST(FakeHwInstanceContainerTest, AddsSelectsAndRefusesForeignInstances) {
  ACFPtr<FakeHwInstanceContainer> container = MakeFake<FakeHwInstanceContainer>();
  ACFPtr<HWcommon::IHw_Instance> selected;
  // Having no selection is a success with a null instance, not an error.
  EXPECT_EQ(container->GetSelectedHwInstance(selected.outArg()), ACF_OK);
  EXPECT_TRUE(selected.isNull());

  ASSERT_EQ(container->AddHwInstance("TamselOpenIOFamily", "Tamsel", "OpenIO_Tamsel.acf", 0, kComponentId), ACF_OK);
  ASSERT_EQ(container->SelectInstanceAt(0), ACF_OK);
  ASSERT_EQ(container->GetSelectedHwInstance(selected.outArg()), ACF_OK);
  EXPECT_STREQ(selected->GetFamilyName(), "TamselOpenIOFamily");
  EXPECT_STREQ(selected->GetModelName(), "Tamsel");
  auto instances = container->Instances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0]->FileName(), "OpenIO_Tamsel.acf");
  EXPECT_EQ(instances[0]->ComponentId(), kComponentId);
  bool isSelected = false;
  EXPECT_EQ(container->IsHwInstanceSelected(selected.get(), &isSelected), ACF_OK);
  EXPECT_TRUE(isSelected);

  // Has the same family and model names as the selected instance, so only a comparison by identity
  // can tell them apart.
  auto foreign = MakeFake<FakeHwInstance>("TamselOpenIOFamily", "Tamsel");
  // The refused selection must leave the earlier one in place, and the foreign instance must not
  // count as selected.
  EXPECT_EQ(container->SelectHwInstance(foreign.get()), ACF_E_INVALIDARG);
  EXPECT_EQ(container->IsHwInstanceSelected(foreign.get(), &isSelected), ACF_OK);
  EXPECT_FALSE(isSelected);
  ACFPtr<HWcommon::IHw_Instance> none;
  // With one instance in the container, 0 is the only valid index and 1 is just past the end.
  EXPECT_EQ(container->GetHwInstance(1, none.outArg()), ACF_E_INVALIDARG);

  container->SetAddResult(ACF_E_FAIL);
  EXPECT_EQ(container->AddHwInstance("Other", "Model", "Other.acf", 0, kComponentId), ACF_E_FAIL);
  // One successful and one refused call make 2, while the list keeps its single instance.
  EXPECT_EQ(container->AddCallCount(), 2);
  EXPECT_EQ(container->Instances().size(), 1u);
}

TEST(FakeStringTest, CopiesAreNewStringsWithTheSameText) {
  ACFPtr<FakeString> text = MakeFake<FakeString>();
  // The length counts bytes: six for Tamsel and two for the accented letter make 8, so xyz is cut
  // off.
  ASSERT_EQ(text->SetText(kACFStringEncoding_UTF8, "Tamsel\xC3\xA9xyz", 8), ACF_OK);
  EXPECT_EQ(text->Text(), "Tamsel\xC3\xA9");
  ACFPtr<IACFString> copy;
  ASSERT_EQ(text->Copy(kACFStringEncoding_UTF8, copy.outArg()), ACF_OK);
  EXPECT_NE(copy, static_cast<IACFString*>(text.get()));
  // Changing the source after copying shows that the copy holds its own text.
  text->SetText(kACFStringEncoding_UTF8, "changed", 7);
  EXPECT_EQ(TextOf(copy.get()), "Tamsel\xC3\xA9");
  EXPECT_EQ(text->SetText(2, "x", 1), ACF_E_INVALIDARG);
  EXPECT_EQ(text->Copy(kACFStringEncoding_UTF8, nullptr), ACF_E_POINTER);
}

TEST(FakeVideoFormatTest, RecordsSetterValuesInOrderAndAnswersThemBack) {
  // detach takes the reference away from the temporary pointer, so the object outlives this
  // statement and the test must release it by hand.
  FakeVideoFormat& format = *MakeFake<FakeVideoFormat>(HWSDK::PixelFormat::CbYCrY, HWSDK::ColorSpace::YCbCr_709,
                                                        1920, 1080, 60)
                                 .detach();
  // ElementsAre checks number and order as well as values. The frame size 1920, 1080 appears twice
  // in a row, followed by the rate code 60.
  EXPECT_THAT(format.SetterValues(), ElementsAre(2, 8, 1, 1, 256, 256, 0x7FFFFFFF, 1920, 1080, 1920, 1080, 60, 0));
  HWSDK::PixelFormat pixelFormat{};
  HWSDK::ColorSpace colorSpace{};
  HWSDK::RateCode rateCode = 0;
  int32_t width = 0, height = 0;
  EXPECT_EQ(format.GetPixelFormat(&pixelFormat), ACF_OK);
  EXPECT_EQ(format.GetColorSpace(&colorSpace), ACF_OK);
  EXPECT_EQ(format.GetRateCode(&rateCode), ACF_OK);
  EXPECT_EQ(format.GetFrameSize(&width, &height), ACF_OK);
  EXPECT_EQ(pixelFormat, HWSDK::PixelFormat::CbYCrY);
  EXPECT_EQ(colorSpace, HWSDK::ColorSpace::YCbCr_709);
  EXPECT_EQ(rateCode, 60);
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  // Gives back the reference that detach left with the test; without this the format would never
  // be destroyed.
  format.Release();
}

TEST(FakeDefinitionsTest, RecordWhatThePlugInDeclares) {
  auto plugin = MakeFake<FakePluginDefinition>();
  ASSERT_EQ(plugin->InitializePlugin(kComponentId, 2, 0, L"Tamsel", kClassId, L"Company", 1, 1), ACF_OK);
  ASSERT_EQ(plugin->DefineAttribute(ACFATTR_Definition_Description, ACFTypeID_UnicodeString,
                                    L"Tamsel Open I/O Plugin", kACFAttributeLength_NulTerminated),
            ACF_OK);
  // Must be a fatal check, because the next lines dereference the optional and that is undefined
  // when it is empty.
  ASSERT_TRUE(plugin->PluginValues().has_value());
  EXPECT_EQ(plugin->PluginValues()->vendorName, L"Tamsel");
  EXPECT_EQ(plugin->PluginValues()->versionMajor, 2);
  ASSERT_EQ(plugin->Attributes().size(), 1u);
  EXPECT_EQ(plugin->Attributes()[0].text, L"Tamsel Open I/O Plugin");

  auto component = MakeFake<FakeComponentDefinition>();
  ASSERT_EQ(component->InitializeComponent(kComponentId, ACFCompType_HWSDKPluginSetup, 2, 0, kClassId,
                                           L"SimpleSingletonWithoutFactory"),
            ACF_OK);
  EXPECT_EQ(component->ComponentValues()->componentType, ACFCompType_HWSDKPluginSetup);
  EXPECT_EQ(component->ComponentValues()->implementationKind, L"SimpleSingletonWithoutFactory");
}

}  // namespace
}  // namespace Tamsel::FakeHost
