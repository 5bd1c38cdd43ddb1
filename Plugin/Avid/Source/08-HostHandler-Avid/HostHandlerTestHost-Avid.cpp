/*
 * Plays the editor's object model for the tests: it answers interface queries, creates fakes by
 * component id and stores the singletons registered with it. Objects that pass through Keep are
 * remembered twice, as a counted reference that keeps them alive and as a plain pointer whose
 * count can be read. After a test has let go of everything, a count above one therefore shows a
 * reference that was not given back. One non-recursive mutex guards the lists, so no method may
 * call Keep while holding it.
 */
#include "08-HostHandler-Avid/HostHandlerTestHost-Avid.h"

#include <algorithm>

#include "FakeHost/FakeString.h"
#include "FakeHost/FakeTofCallbackParams.h"

namespace Tamsel::Testing {

using FakeHost::AnswerFace;

TestHost::TestHost()
    : _errLog(FakeHost::MakeFake<FakeHost::FakeErrLog>()),
      _container(FakeHost::MakeFake<FakeHost::FakeHwInstanceContainer>()),
      _instance(FakeHost::MakeFake<FakeHost::FakeHwInstance>("TamselOpenIOFamily", "Tamsel")) {}

TestHost::~TestHost() {
  // The singletons go first, while the log, container and instance still exist for anything their
  // release may use.
  ReleaseSingletons();
  _container->Clear();
}

ACFRESULT TestHost::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  // The class inherits IACFUnknown through both interfaces, so a direct cast would be ambiguous.
  // Going through the factory gives the same pointer as Unknown(), which keeps the object's
  // identity stable.
  if (AnswerFace(iid, IID_IACFUnknown, static_cast<IACFComponentFactory*>(this), outInterface) ||
      AnswerFace(iid, IID_IACFComponentFactory, static_cast<IACFComponentFactory*>(this), outInterface) ||
      AnswerFace(iid, IID_IACFSingletonManager, static_cast<IACFSingletonManager*>(this), outInterface)) {
    return ACF_OK;
  }
  *outInterface = nullptr;
  return ACF_E_NOINTERFACE;
}

template <typename T>
void TestHost::Keep(const ACFPtr<T>& object, const char* name) {
  std::lock_guard lock(_mutex);
  _made.emplace_back(name, object.get());
  // This reference keeps the plain pointer in _made valid for as long as the host lives.
  _kept.push_back(ACFPtr<IACFUnknown>(static_cast<IACFUnknown*>(object.get())));
}

ACFRESULT TestHost::CreateInstance(const acfUID& componentId, IACFUnknown*, const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  *outInterface = nullptr;
  {
    // The lock ends with this block because Keep, called further down, takes the same mutex.
    std::lock_guard lock(_mutex);
    // Planned failures come before any creation and are used up one at a time; two for the same id
    // are answered in the order they were queued.
    auto failure = std::ranges::find_if(_failures, [&](const auto& f) { return f.first == componentId; });
    if (failure != _failures.end()) {
      // Copied before the erase, which invalidates the iterator.
      ACFRESULT result = failure->second;
      _failures.erase(failure);
      return result;
    }
  }
  // Hands out the one shared container on each request. It is not passed to Keep, as its count is
  // checked separately.
  if (componentId == ACFCompID_HwInstanceContainer) return _container->QueryInterface(iid, outInterface);
  if (componentId == ACFCompID_HWSDKVideoFormat) {
    // The local pointer goes on return, which leaves the host's reference and the caller's.
    auto format = FakeHost::MakeFake<FakeHost::FakeVideoFormat>();
    Keep(format, "video format");
    return format->QueryInterface(iid, outInterface);
  }
  if (componentId == ACFCompID_ACFString) {
    auto text = FakeHost::MakeFake<FakeHost::FakeString>();
    Keep(text, "string");
    return text->QueryInterface(iid, outInterface);
  }
  if (componentId == ACFCompID_NotifyParams_TOFCallback) {
    auto params = FakeHost::MakeFake<FakeHost::FakeTofCallbackParams>();
    Keep(params, "time-of-frame parameters");
    return params->QueryInterface(iid, outInterface);
  }
  return ACF_CLASS_E_CLASSNOTAVAILABLE;
}

ACFRESULT TestHost::RegisterSingleton(const acfUID& componentId, const acfUID& classId, IACFUnknown* singleton) {
  if (singleton == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  // Duplicates are not merged: an object registered twice has two entries and two references.
  _singletons.emplace_back(componentId, classId, ACFPtr<IACFUnknown>(singleton));
  return ACF_OK;
}

// Not passed to Keep, so AllReleasedButOwn does not see an instance made here; the same holds for
// MakeFormat.
ACFPtr<HWcommon::IHw_Instance> TestHost::MakeInstance(const char* familyName, const char* modelName) {
  auto instance = FakeHost::MakeFake<FakeHost::FakeHwInstance>(familyName, modelName);
  return ACFPtr<HWcommon::IHw_Instance>(instance.get());
}

ACFPtr<HWSDK::IVideo_BasicFormat> TestHost::MakeFormat(HWSDK::PixelFormat pixelFormat, HWSDK::ColorSpace colorSpace,
                                                       int32_t width, int32_t height, HWSDK::RateCode rateCode) {
  auto format = FakeHost::MakeFake<FakeHost::FakeVideoFormat>(pixelFormat, colorSpace, width, height, rateCode);
  return ACFPtr<HWSDK::IVideo_BasicFormat>(format.get());
}

ACFPtr<FakeHost::FakeVideoBuffer> TestHost::MakeBuffer(FakeHost::FakePixelFormat format, int32_t width,
                                                       int32_t height) {
  auto buffer = FakeHost::MakeFake<FakeHost::FakeVideoBuffer>(format, width, height);
  Keep(buffer, "video buffer");
  return buffer;
}

ACFPtr<FakeHost::FakeNotificationSink> TestHost::MakeNotification() {
  auto notification = FakeHost::MakeFake<FakeHost::FakeNotificationSink>();
  Keep(notification, "notification");
  return notification;
}

ACFPtr<FakeHost::FakeAudioCallbacks> TestHost::MakeAudioCallbacks() {
  auto callbacks = FakeHost::MakeFake<FakeHost::FakeAudioCallbacks>();
  Keep(callbacks, "audio callbacks");
  return callbacks;
}

void TestHost::FailCreation(const acfUID& componentId, ACFRESULT result) {
  std::lock_guard lock(_mutex);
  _failures.emplace_back(componentId, result);
}

// The pointers carry no reference, so they do not disturb the counts, and they are good only while
// something else holds the objects.
std::vector<std::tuple<acfUID, acfUID, IACFUnknown*>> TestHost::Singletons() const {
  std::lock_guard lock(_mutex);
  std::vector<std::tuple<acfUID, acfUID, IACFUnknown*>> singletons;
  for (const auto& [componentId, classId, object] : _singletons) singletons.emplace_back(componentId, classId, object.get());
  return singletons;
}

void TestHost::ReleaseSingletons() {
  // Swapped out under the lock and released after it. Dropping the last reference can run the
  // component's destructor, which must not find the mutex held if it calls back into the host.
  decltype(_singletons) singletons;
  {
    std::lock_guard lock(_mutex);
    singletons.swap(_singletons);
  }
}

bool TestHost::AllReleasedButOwn() const {
  std::lock_guard lock(_mutex);
  // The host object itself, its log, container and instance, and every object made here.
  if (RefCount() != 1 || _errLog->RefCount() != 1 || _container->RefCount() != 1 || _instance->RefCount() != 1) {
    return false;
  }
  return std::ranges::all_of(_made, [](const auto& made) { return made.second->RefCount() == 1; });
}

// The four fixed counts are given in any case, made objects only when off, for example "host 1,
// log 1, container 1, instance 1, video buffer 2".
std::string TestHost::Describe() const {
  std::lock_guard lock(_mutex);
  std::string text = "host " + std::to_string(RefCount()) + ", log " + std::to_string(_errLog->RefCount()) +
                     ", container " + std::to_string(_container->RefCount()) + ", instance " +
                     std::to_string(_instance->RefCount());
  for (const auto& [name, object] : _made) {
    if (object->RefCount() != 1) text += ", " + name + " " + std::to_string(object->RefCount());
  }
  return text;
}

}  // namespace Tamsel::Testing
