// The editor's side of the host integration, for its tests: a host object with component factory
// and singleton manager that hands out the host SDK's fakes (instance container, video formats,
// strings, time-of-frame parameters, video buffers, audio callbacks, notification sinks and a
// recording error log). Every object counts its references; the TestHost keeps one of each it
// made, so a test can check that the plug-in and the test gave all of theirs back
// (AllReleasedButOwn).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ACF/ACFPtr.h"
#include "ACF/IACFComponentFactory.h"
#include "ACF/IACFSingletonManager.h"
#include "FakeHost/FakeAudioCallbacks.h"
#include "FakeHost/FakeErrLog.h"
#include "FakeHost/FakeHwInstanceContainer.h"
#include "FakeHost/FakeNotificationSink.h"
#include "FakeHost/FakeObject.h"
#include "FakeHost/FakeVideoBuffer.h"
#include "FakeHost/FakeVideoFormat.h"
#include "HWSDK/IVideo_BasicFormat.h"
#include "HWcommon/IHw_Instance.h"

namespace Tamsel::Testing {

// The editor: its host object answers the component factory and the singleton manager.
class TestHost final : public FakeHost::FakeObject, public IACFComponentFactory, public IACFSingletonManager {
 public:
  TestHost();
  ~TestHost() override;

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  ACFRESULT CreateInstance(const acfUID& componentId, IACFUnknown* outerUnknown, const acfUID& iid,
                           void** outInterface) override;
  ACFRESULT RegisterSingleton(const acfUID& componentId, const acfUID& classId, IACFUnknown* singleton) override;

  IACFUnknown* Unknown() { return static_cast<IACFComponentFactory*>(this); }
  IACFSingletonManager* SingletonManager() { return this; }
  HWSDK::IErrLog* ErrLog() { return _errLog.get(); }
  FakeHost::FakeHwInstanceContainer* Container() { return _container.get(); }
  // An instance of the plug-in's family and model, made at once (not in the container).
  HWcommon::IHw_Instance* Instance() { return _instance.get(); }

  ACFPtr<HWcommon::IHw_Instance> MakeInstance(const char* familyName, const char* modelName);
  // A format as the device fills those it offers.
  ACFPtr<HWSDK::IVideo_BasicFormat> MakeFormat(HWSDK::PixelFormat pixelFormat, HWSDK::ColorSpace colorSpace,
                                               int32_t width, int32_t height, HWSDK::RateCode rateCode);
  ACFPtr<FakeHost::FakeVideoBuffer> MakeBuffer(FakeHost::FakePixelFormat format, int32_t width, int32_t height);
  ACFPtr<FakeHost::FakeNotificationSink> MakeNotification();
  ACFPtr<FakeHost::FakeAudioCallbacks> MakeAudioCallbacks();

  // The next creation of `componentId` answers `result` and makes nothing.
  void FailCreation(const acfUID& componentId, ACFRESULT result);
  // What the singleton manager registered, in order (component id, class id, object).
  std::vector<std::tuple<acfUID, acfUID, IACFUnknown*>> Singletons() const;
  // The framework lets the plug-in go: the manager drops its singletons.
  void ReleaseSingletons();

  std::vector<std::string> ErrorTexts() const { return _errLog->ErrorTexts(); }
  void ClearErrors() { _errLog->Clear(); }

  // Whether every object made here is back at the one reference the TestHost keeps.
  bool AllReleasedButOwn() const;
  // The objects that are not, for messages.
  std::string Describe() const;

  // A format this host made (every format the device offers is one).
  static const FakeHost::FakeVideoFormat* AsFakeFormat(HWSDK::IVideo_BasicFormat* format) {
    return static_cast<const FakeHost::FakeVideoFormat*>(format);
  }

 private:
  template <typename T>
  void Keep(const ACFPtr<T>& object, const char* name);

  mutable std::mutex _mutex;
  ACFPtr<FakeHost::FakeErrLog> _errLog;
  ACFPtr<FakeHost::FakeHwInstanceContainer> _container;
  ACFPtr<FakeHost::FakeHwInstance> _instance;
  std::vector<std::pair<std::string, const FakeHost::FakeObject*>> _made;
  std::vector<ACFPtr<IACFUnknown>> _kept;
  std::vector<std::tuple<acfUID, acfUID, ACFPtr<IACFUnknown>>> _singletons;
  std::vector<std::pair<acfUID, ACFRESULT>> _failures;
};

}  // namespace Tamsel::Testing
