/*
 * Checks ACFPtr by watching the reference count of fake logs while pointers are copied, moved,
 * assigned, filled through an out argument, detached and adopted. An empty pointer is covered
 * separately: using it must throw.
 */
#include "ACF/ACFPtr.h"

#include <gtest/gtest.h>

#include "FakeHost/FakeErrLog.h"

namespace Tamsel {
namespace {

using FakeHost::FakeErrLog;
using FakeHost::MakeFake;

TEST(ACFPtrTest, UsingAnEmptyPointerThrowsPointerResult) {
  ACFPtr<HWSDK::IErrLog> empty;
  EXPECT_TRUE(empty.isNull());
  try {
    empty->LogError(ACF_E_FAIL, "file", 1, "text");
    FAIL() << "no exception";
  } catch (ACFRESULT result) {
    EXPECT_EQ(result, ACF_E_POINTER);
  }
  EXPECT_THROW(*empty, ACFRESULT);
}

TEST(ACFPtrTest, HoldsExactlyOneReferencePerNonEmptyPointer) {
  ACFPtr<FakeErrLog> log = MakeFake<FakeErrLog>();
  ASSERT_EQ(log->RefCount(), 1u);
  {
    ACFPtr<HWSDK::IErrLog> copy = log;  // converting copy
    ACFPtr<HWSDK::IErrLog> assigned;
    assigned = log.get();
    // One reference each for log, copy and assigned.
    EXPECT_EQ(log->RefCount(), 3u);
    ACFPtr<HWSDK::IErrLog> moved = std::move(copy);
    EXPECT_TRUE(copy.isNull());
    EXPECT_EQ(log->RefCount(), 3u);
    // Assignment takes the new reference before releasing the old, so the count goes 3, 4, 3.
    assigned = assigned.get();  // the same object again
    moved = std::move(moved);
    EXPECT_EQ(log->RefCount(), 3u);
    assigned = nullptr;
    EXPECT_EQ(log->RefCount(), 2u);
  }
  EXPECT_EQ(log->RefCount(), 1u);
}

TEST(ACFPtrTest, OutArgumentLetsGoOfTheOldObjectAndAdoptsTheNewReference) {
  ACFPtr<FakeErrLog> first = MakeFake<FakeErrLog>();
  ACFPtr<FakeErrLog> second = MakeFake<FakeErrLog>();
  ACFPtr<HWSDK::IErrLog> held = first;
  ASSERT_EQ(first->RefCount(), 2u);

  // outVoidArg empties held before the call, which takes first from 2 to 1; held then owns the
  // reference that QueryInterface adds, without another AddRef.
  ASSERT_EQ(second->QueryInterface(IID_IErrLog, held.outVoidArg()), ACF_OK);
  EXPECT_EQ(first->RefCount(), 1u);
  EXPECT_EQ(second->RefCount(), 2u);
  EXPECT_EQ(held, static_cast<HWSDK::IErrLog*>(second.get()));

  HWSDK::IErrLog* detached = held.detach();
  EXPECT_TRUE(held.isNull());
  EXPECT_EQ(second->RefCount(), 2u);
  // adopt adds no reference, so the one given up by detach is released when adopted goes out of
  // scope.
  ACFPtr<HWSDK::IErrLog> adopted = ACFPtr<HWSDK::IErrLog>::adopt(detached);
  EXPECT_EQ(second->RefCount(), 2u);
}

}  // namespace
}  // namespace Tamsel
