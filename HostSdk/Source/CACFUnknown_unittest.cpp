/*
 * Takes a small component with two faces through creation, queries, release and aggregation, and
 * checks what is still alive. Two witnesses show this: GetActiveObjectCount, compared with a
 * baseline taken in SetUp, and the reference count of the fake host, which the component holds
 * from initialisation until it is destroyed. Static members of the component steer the
 * initialisation result and count the clean-ups.
 */
#include "ACF/CACFUnknown.h"

#include <gtest/gtest.h>

#include "ACF/ACFPtr.h"
#include "ACF/IACFSingleton.h"
#include "FakeHost/FakeErrLog.h"
#include "HWSDK/IPlugin_Setup.h"

namespace Tamsel {
namespace {

// A component with two faces, made with the creation pattern.
class TwoFacedComponent final : public CACFUnknown, public IACFSingleton, public HWSDK::IPlugin_Setup {
 public:
  explicit TwoFacedComponent(IACFUnknown* outerUnknown) : CACFUnknown(outerUnknown) {}

  ACF_DECLARE_STANDARD_UNKNOWN()

  static inline ACFRESULT sInitializeResult = ACF_OK;
  // Static, so that it can be read after the object is gone; SetUp resets it because it outlives
  // each test.
  static inline int sFinalReleaseCount = 0;

  ACFRESULT InitializeInstance(IACFUnknown* unknownHost) override {
    _unknownHost = unknownHost;
    return sInitializeResult;
  }
  void FinalRelease() override { ++sFinalReleaseCount; }
  ACFRESULT InternalQueryInterface(const acfUID& iid, void** outInterface) override {
    if (outInterface == nullptr) return ACF_E_POINTER;
    // Each face is cast to its own base before it becomes a void*: the bases sit at different
    // addresses, and the caller uses the pointer as exactly that interface.
    if (iid == IID_IACFSingleton) {
      *outInterface = static_cast<IACFSingleton*>(this);
    } else if (iid == IID_IPlugin_Setup) {
      *outInterface = static_cast<HWSDK::IPlugin_Setup*>(this);
    } else {
      // The base takes its own reference, so this path must skip the AddRef below.
      return CACFUnknown::InternalQueryInterface(iid, outInterface);
    }
    // Goes through ExternalAddRef, so in an aggregated component a face's reference lands on the
    // outer object, where the face's Release also goes.
    AddRef();
    return ACF_OK;
  }

  int32_t GetStatus() override { return 0; }
  ACFRESULT Init() override { return ACF_OK; }
  ACFRESULT Term() override { return ACF_OK; }
  ACFRESULT Construct(HWSDK::IErrLog*) override { return ACF_OK; }
  ACFRESULT GetHwControl(HWSDK::IHw_Control**) override { return ACF_E_NOTIMPL; }
  ACFRESULT Disconnect() override { return ACF_OK; }

  ACFPtr<IACFUnknown> _unknownHost;
};

class CACFUnknownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TwoFacedComponent::sInitializeResult = ACF_OK;
    TwoFacedComponent::sFinalReleaseCount = 0;
    _baseline = CACFUnknown::GetActiveObjectCount();
  }

  int32_t _baseline = 0;
  ACFPtr<FakeHost::FakeErrLog> _host = FakeHost::MakeFake<FakeHost::FakeErrLog>();
};

TEST_F(CACFUnknownTest, LiveCountFollowsObjectsAndReturnsToZeroAfterLastRelease) {
  ACFPtr<IACFSingleton> singleton;
  ASSERT_EQ(CACFUnknown::CreateInstance<TwoFacedComponent>(_host.get(), nullptr, IID_IACFSingleton,
                                                           singleton.outVoidArg()),
            ACF_OK);
  ACFPtr<HWSDK::IPlugin_Setup> setup;
  ASSERT_EQ(singleton->QueryInterface(IID_IPlugin_Setup, setup.outVoidArg()), ACF_OK);
  EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), _baseline + 1);
  EXPECT_EQ(_host->RefCount(), 2u);  // the component keeps the host

  // One IACFUnknown per object, whichever face is asked.
  ACFPtr<IACFUnknown> unknownFromSingleton, unknownFromSetup;
  ASSERT_EQ(singleton->QueryInterface(IID_IACFUnknown, unknownFromSingleton.outVoidArg()), ACF_OK);
  ASSERT_EQ(setup->QueryInterface(IID_IACFUnknown, unknownFromSetup.outVoidArg()), ACF_OK);
  EXPECT_EQ(unknownFromSingleton, unknownFromSetup);
  void* none = &none;
  EXPECT_EQ(setup->QueryInterface(IID_IHw_Control, &none), ACF_E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  // Three of the four references go; the last one, on the plain unknown, must keep the object
  // alive by itself.
  singleton = nullptr;
  setup = nullptr;
  unknownFromSetup = nullptr;
  EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), _baseline + 1);
  unknownFromSingleton = nullptr;
  EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), _baseline);
  EXPECT_EQ(TwoFacedComponent::sFinalReleaseCount, 1);
  EXPECT_EQ(_host->RefCount(), 1u);
}

TEST_F(CACFUnknownTest, FailedInitialisationOrQueryLeavesNothingAlive) {
  struct Case {
    ACFRESULT initializeResult;
    acfUID iid;
    ACFRESULT expected;
  };
  // The first case fails in InitializeInstance, the second initialises and then fails in the
  // query. In both, CreateInstance's own reference is the only one, so its closing release
  // destroys the component and gives back the host.
  for (const Case& c : {Case{ACF_E_INVALIDARG, IID_IACFSingleton, ACF_E_INVALIDARG},
                        Case{ACF_OK, IID_IHw_Control, ACF_E_NOINTERFACE}}) {
    TwoFacedComponent::sInitializeResult = c.initializeResult;
    void* out = &out;
    EXPECT_EQ(CACFUnknown::CreateInstance<TwoFacedComponent>(_host.get(), nullptr, c.iid, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), _baseline);
    EXPECT_EQ(_host->RefCount(), 1u);
  }
  EXPECT_EQ(CACFUnknown::CreateInstance<TwoFacedComponent>(_host.get(), nullptr, IID_IACFSingleton, nullptr),
            ACF_E_POINTER);
}

TEST_F(CACFUnknownTest, AggregatedObjectPassesItsFacesCallsToTheOuterObject) {
  ACFPtr<FakeHost::FakeErrLog> outer = FakeHost::MakeFake<FakeHost::FakeErrLog>();
  ACFPtr<IACFUnknown> inner;
  // Aggregation asks for IID_IACFUnknown because that reference counts on the component itself,
  // while another face's would count on the outer object.
  ASSERT_EQ(CACFUnknown::CreateInstance<TwoFacedComponent>(_host.get(), outer.get(), IID_IACFUnknown,
                                                           inner.outVoidArg()),
            ACF_OK);
  ACFPtr<IACFSingleton> singleton;
  ASSERT_EQ(inner->QueryInterface(IID_IACFSingleton, singleton.outVoidArg()), ACF_OK);
  // The face counts on the outer object; only the inner unknown holds the component.
  EXPECT_EQ(outer->RefCount(), 2u);
  ACFPtr<HWSDK::IErrLog> outerFace;
  // The component does not answer IID_IErrLog itself; the face passes the query to the outer
  // object, which does.
  EXPECT_EQ(singleton->QueryInterface(IID_IErrLog, outerFace.outVoidArg()), ACF_OK);
  EXPECT_EQ(outerFace, static_cast<HWSDK::IErrLog*>(outer.get()));

  // singleton must go before inner: its Release runs through the component, which only inner keeps
  // alive.
  singleton = nullptr;
  outerFace = nullptr;
  EXPECT_EQ(outer->RefCount(), 1u);
  EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), _baseline + 1);
  inner = nullptr;
  EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), _baseline);
}

}  // namespace
}  // namespace Tamsel
