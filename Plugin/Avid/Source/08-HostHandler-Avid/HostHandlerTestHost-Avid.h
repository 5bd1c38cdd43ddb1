// The editor's side of the host integration, for its tests: a host object with component factory
// and singleton manager, the instance container, video formats, strings, time-of-frame parameters,
// video buffers that record their completion, audio callbacks, a notification sink and a recording
// error log. Every object counts its references; the TestHost keeps one of each it made, so a test
// can check that the plug-in and the test gave all of theirs back (AllReleasedButOwn).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "02-Frame/VideoFrameBufferFuncs-Avid.h"
#include "ACF/ACFPtr.h"
#include "ACF/IACFComponentFactory.h"
#include "ACF/IACFSingletonManager.h"
#include "ACF/IACFString.h"
#include "FakeHost/FakeErrLog.h"
#include "FakeHost/FakeObject.h"
#include "HWSDK/IAudio_Callbacks.h"
#include "HWSDK/IHWSDKNotification.h"
#include "HWSDK/INotifyParams_TOFCallback.h"
#include "HWSDK/IVideo_BasicFormat.h"
#include "HWSDK/IVideo_Buffer.h"
#include "HWcommon/IHw_Instance.h"
#include "HWcommon/IHw_InstanceAddition.h"
#include "HWcommon/IHw_InstanceEnumeration.h"

namespace Tamsel::Testing {

// The thirteen values a video format was given, in the order of its setters.
using FormatSetters = std::tuple<HWSDK::PixelFormat, HWSDK::ColorSpace, int32_t, int32_t, int32_t, int32_t, int32_t,
                                 int32_t, int32_t, int32_t, int32_t, HWSDK::RateCode, int32_t>;

class TestFormat final : public FakeHost::FakeObject, public HWSDK::IVideo_BasicFormat {
 public:
  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  ACFRESULT SetPixelFormat(HWSDK::PixelFormat value) override;
  ACFRESULT SetColorSpace(HWSDK::ColorSpace value) override;
  ACFRESULT SetPixelAspectRatio(int32_t numerator, int32_t denominator) override;
  ACFRESULT SetAlignment(int32_t rowAlignment, int32_t bufferAlignment) override;
  ACFRESULT SetMaximumBufferSize(int32_t bytes) override;
  ACFRESULT SetFrameSize(int32_t width, int32_t height) override;
  ACFRESULT SetStoredSize(int32_t width, int32_t height) override;
  ACFRESULT SetRateCode(HWSDK::RateCode rateCode) override;
  ACFRESULT SetFieldOrder(int32_t fieldOrder) override;
  ACFRESULT GetPixelFormat(HWSDK::PixelFormat* out) override;
  ACFRESULT GetColorSpace(HWSDK::ColorSpace* out) override;
  ACFRESULT GetFrameSize(int32_t* outWidth, int32_t* outHeight) override;
  ACFRESULT GetRateCode(HWSDK::RateCode* out) override;

  FormatSetters Setters() const;
  int SetterCallCount() const { return _setterCalls; }

 private:
  HWSDK::PixelFormat _pixelFormat{};
  HWSDK::ColorSpace _colorSpace{};
  int32_t _aspect[2] = {}, _alignment[2] = {}, _maximumBufferSize = 0, _frameSize[2] = {}, _storedSize[2] = {};
  HWSDK::RateCode _rateCode = 0;
  int32_t _fieldOrder = -1;
  int _setterCalls = 0;
};

class TestString final : public FakeHost::FakeObject, public IACFString {
 public:
  explicit TestString(std::string text = {}) : _text(std::move(text)) {}
  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  ACFRESULT SetText(int32_t encoding, const char* bytes, uint32_t byteCount) override;
  ACFRESULT Copy(int32_t encoding, IACFString** outCopy) override;
  ACFRESULT GetText(int32_t encoding, const char** outBytes, uint32_t* outByteCount) override;

 private:
  std::mutex _mutex;
  std::string _text;
};

class TestTofParams final : public FakeHost::FakeObject, public HWSDK::INotifyParams_TOFCallback {
 public:
  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  ACFRESULT Fill(int64_t time, int64_t tofCount, bool isOnTime, bool isPlaying) override;
  ACFRESULT GetValues(int64_t* outTime, int64_t* outTofCount, bool* outIsOnTime, bool* outIsPlaying) override;

 private:
  std::mutex _mutex;
  int64_t _time = 0, _tofCount = 0;
  bool _isOnTime = false, _isPlaying = false;
};

class TestInstance final : public FakeHost::FakeObject, public HWcommon::IHw_Instance {
 public:
  TestInstance(std::string familyName, std::string modelName)
      : _familyName(std::move(familyName)), _modelName(std::move(modelName)) {}
  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  const char* GetFamilyName() override { return _familyName.c_str(); }
  const char* GetModelName() override { return _modelName.c_str(); }

 private:
  const std::string _familyName, _modelName;
};

// The editor's one instance container: its enumeration face and its addition face.
class TestInstanceContainer final : public FakeHost::FakeObject,
                                    public HWcommon::IHw_InstanceEnumeration,
                                    public HWcommon::IHw_InstanceAddition {
 public:
  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  ACFRESULT GetNumHwInstances(uint32_t* outCount) override;
  ACFRESULT GetHwInstance(uint32_t index, HWcommon::IHw_Instance** outInstance) override;
  ACFRESULT SelectHwInstance(HWcommon::IHw_Instance* instance) override;
  ACFRESULT GetSelectedHwInstance(HWcommon::IHw_Instance** outInstance) override;
  ACFRESULT IsHwInstanceSelected(HWcommon::IHw_Instance* instance, bool* outSelected) override;
  ACFRESULT AddHwInstance(const char* familyName, const char* modelName, const char* fileName, int32_t reserved,
                          const acfUID& componentId) override;

  struct Addition {
    std::string familyName, modelName, fileName;
    int32_t reserved;
    acfUID componentId;
  };
  std::vector<Addition> Additions() const;
  // The next `count` additions answer `result` and add nothing.
  void FailAdditions(int count, ACFRESULT result);
  // Adds an instance of the editor's own (as another plug-in would).
  void AddForeignInstance(const char* familyName, const char* modelName);
  void ReleaseInstances();

 private:
  mutable std::mutex _mutex;
  std::vector<ACFPtr<TestInstance>> _instances;
  ACFPtr<HWcommon::IHw_Instance> _selected;
  std::vector<Addition> _additions;
  int _failuresLeft = 0;
  ACFRESULT _failure = ACF_OK;
};

// One played-out picture. Completion is the pair SetCompletionPercent(100), SignalCompletion(3, 0, 0).
class TestVideoBuffer final : public FakeHost::FakeObject, public HWSDK::IVideo_Buffer {
 public:
  TestVideoBuffer(SupportedVideoFormat format, int32_t width, int32_t height);
  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  ACFRESULT GetFrameSize(int32_t* outWidth, int32_t* outHeight) override;
  ACFRESULT GetDataAddress(void** outAddress) override;
  ACFRESULT GetDataOffset(uint32_t* outOffset) override;
  ACFRESULT SetCompletionPercent(int32_t percent) override;
  ACFRESULT SignalCompletion(int32_t state, int32_t error, int32_t reserved) override;

  void FailFrameSizeQuery(ACFRESULT result);
  // Completion pairs received in the right order and with the right values.
  int CompletionCount() const;
  // Completion calls that broke the pattern (out of order, wrong values).
  int BadCompletionCalls() const;

 private:
  mutable std::mutex _mutex;
  const int32_t _width, _height;
  std::vector<uint8_t> _storage;
  ACFRESULT _sizeQueryResult = ACF_OK;
  bool _percentSeen = false;
  int _completions = 0;
  int _badCalls = 0;
};

class TestNotification final : public FakeHost::FakeObject, public HWSDK::IHWSDKNotification {
 public:
  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  ACFRESULT Notify(int32_t code, int32_t reserved, HWSDK::INotifyParams_TOFCallback* params) override;
  std::vector<int32_t> Codes() const;
  void Clear();

 private:
  mutable std::mutex _mutex;
  std::vector<int32_t> _codes;
};

class TestAudioCallbacks final : public FakeHost::FakeObject, public HWSDK::IAudio_Callbacks {
 public:
  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  ACFRESULT PullPlaybackSamples(float* destination, int32_t requested, int32_t* outDelivered, int32_t, int32_t,
                                int64_t*) override;
  ACFRESULT ComputeMeterLevels(const float*, int32_t, int32_t, int32_t* outLevels) override;
};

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
  TestInstanceContainer* Container() { return _container.get(); }
  // An instance of the plug-in's family and model, made at once (not in the container).
  HWcommon::IHw_Instance* Instance() { return _instance.get(); }

  ACFPtr<HWcommon::IHw_Instance> MakeInstance(const char* familyName, const char* modelName);
  ACFPtr<HWSDK::IVideo_BasicFormat> MakeFormat(HWSDK::PixelFormat pixelFormat, HWSDK::ColorSpace colorSpace,
                                               int32_t width, int32_t height, HWSDK::RateCode rateCode);
  ACFPtr<TestVideoBuffer> MakeBuffer(SupportedVideoFormat format, int32_t width, int32_t height);
  ACFPtr<TestNotification> MakeNotification();
  ACFPtr<TestAudioCallbacks> MakeAudioCallbacks();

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

  static std::string TextOf(IACFString* text);
  static const TestFormat* AsFakeFormat(HWSDK::IVideo_BasicFormat* format) {
    return static_cast<const TestFormat*>(format);
  }

 private:
  template <typename T>
  void Keep(const ACFPtr<T>& object, const char* name);

  mutable std::mutex _mutex;
  ACFPtr<FakeHost::FakeErrLog> _errLog;
  ACFPtr<TestInstanceContainer> _container;
  ACFPtr<TestInstance> _instance;
  std::vector<std::pair<std::string, const FakeHost::FakeObject*>> _made;
  std::vector<ACFPtr<IACFUnknown>> _kept;
  std::vector<std::tuple<acfUID, acfUID, ACFPtr<IACFUnknown>>> _singletons;
  std::vector<std::pair<acfUID, ACFRESULT>> _failures;
};

}  // namespace Tamsel::Testing
