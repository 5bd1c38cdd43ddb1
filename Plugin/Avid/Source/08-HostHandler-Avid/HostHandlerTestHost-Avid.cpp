#include "08-HostHandler-Avid/HostHandlerTestHost-Avid.h"

#include <algorithm>
#include <cstring>

#include "FakeHost/FakeObject.h"

namespace Tamsel::Testing {

using FakeHost::AnswerFace;

// ---- TestFormat ----

ACFRESULT TestFormat::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (AnswerFace(iid, IID_IACFUnknown, static_cast<HWSDK::IVideo_BasicFormat*>(this), outInterface) ||
      AnswerFace(iid, IID_IVideo_BasicFormat, static_cast<HWSDK::IVideo_BasicFormat*>(this), outInterface)) {
    return ACF_OK;
  }
  *outInterface = nullptr;
  return ACF_E_NOINTERFACE;
}

#define TAMSEL_SETTER(body) \
  ++_setterCalls;           \
  body;                     \
  return ACF_OK

ACFRESULT TestFormat::SetPixelFormat(HWSDK::PixelFormat value) { TAMSEL_SETTER(_pixelFormat = value); }
ACFRESULT TestFormat::SetColorSpace(HWSDK::ColorSpace value) { TAMSEL_SETTER(_colorSpace = value); }
ACFRESULT TestFormat::SetPixelAspectRatio(int32_t n, int32_t d) { TAMSEL_SETTER((_aspect[0] = n, _aspect[1] = d)); }
ACFRESULT TestFormat::SetAlignment(int32_t r, int32_t b) { TAMSEL_SETTER((_alignment[0] = r, _alignment[1] = b)); }
ACFRESULT TestFormat::SetMaximumBufferSize(int32_t bytes) { TAMSEL_SETTER(_maximumBufferSize = bytes); }
ACFRESULT TestFormat::SetFrameSize(int32_t w, int32_t h) { TAMSEL_SETTER((_frameSize[0] = w, _frameSize[1] = h)); }
ACFRESULT TestFormat::SetStoredSize(int32_t w, int32_t h) { TAMSEL_SETTER((_storedSize[0] = w, _storedSize[1] = h)); }
ACFRESULT TestFormat::SetRateCode(HWSDK::RateCode rateCode) { TAMSEL_SETTER(_rateCode = rateCode); }
ACFRESULT TestFormat::SetFieldOrder(int32_t fieldOrder) { TAMSEL_SETTER(_fieldOrder = fieldOrder); }

#undef TAMSEL_SETTER

ACFRESULT TestFormat::GetPixelFormat(HWSDK::PixelFormat* out) {
  if (out == nullptr) return ACF_E_POINTER;
  *out = _pixelFormat;
  return ACF_OK;
}
ACFRESULT TestFormat::GetColorSpace(HWSDK::ColorSpace* out) {
  if (out == nullptr) return ACF_E_POINTER;
  *out = _colorSpace;
  return ACF_OK;
}
ACFRESULT TestFormat::GetFrameSize(int32_t* outWidth, int32_t* outHeight) {
  if (outWidth == nullptr || outHeight == nullptr) return ACF_E_POINTER;
  *outWidth = _frameSize[0];
  *outHeight = _frameSize[1];
  return ACF_OK;
}
ACFRESULT TestFormat::GetRateCode(HWSDK::RateCode* out) {
  if (out == nullptr) return ACF_E_POINTER;
  *out = _rateCode;
  return ACF_OK;
}

FormatSetters TestFormat::Setters() const {
  return {_pixelFormat,   _colorSpace,    _aspect[0],     _aspect[1],     _alignment[0], _alignment[1], _maximumBufferSize,
          _frameSize[0],  _frameSize[1],  _storedSize[0], _storedSize[1], _rateCode,     _fieldOrder};
}

// ---- TestString ----

ACFRESULT TestString::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (AnswerFace(iid, IID_IACFUnknown, static_cast<IACFString*>(this), outInterface) ||
      AnswerFace(iid, IID_IACFString, static_cast<IACFString*>(this), outInterface)) {
    return ACF_OK;
  }
  *outInterface = nullptr;
  return ACF_E_NOINTERFACE;
}

ACFRESULT TestString::SetText(int32_t encoding, const char* bytes, uint32_t byteCount) {
  if (encoding != kACFStringEncoding_UTF8) return ACF_E_INVALIDARG;
  std::lock_guard lock(_mutex);
  _text.assign(bytes, byteCount);
  return ACF_OK;
}

ACFRESULT TestString::Copy(int32_t encoding, IACFString** outCopy) {
  if (encoding != kACFStringEncoding_UTF8) return ACF_E_INVALIDARG;
  if (outCopy == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  *outCopy = FakeHost::MakeFake<TestString>(_text).detach();
  return ACF_OK;
}

ACFRESULT TestString::GetText(int32_t encoding, const char** outBytes, uint32_t* outByteCount) {
  if (encoding != kACFStringEncoding_UTF8) return ACF_E_INVALIDARG;
  if (outBytes == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  *outBytes = _text.c_str();
  if (outByteCount != nullptr) *outByteCount = static_cast<uint32_t>(_text.size());
  return ACF_OK;
}

// ---- TestTofParams ----

ACFRESULT TestTofParams::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (AnswerFace(iid, IID_IACFUnknown, static_cast<HWSDK::INotifyParams_TOFCallback*>(this), outInterface) ||
      AnswerFace(iid, IID_INotifyParams_TOFCallback, static_cast<HWSDK::INotifyParams_TOFCallback*>(this),
                 outInterface)) {
    return ACF_OK;
  }
  *outInterface = nullptr;
  return ACF_E_NOINTERFACE;
}

ACFRESULT TestTofParams::Fill(int64_t time, int64_t tofCount, bool isOnTime, bool isPlaying) {
  std::lock_guard lock(_mutex);
  std::tie(_time, _tofCount, _isOnTime, _isPlaying) = std::tie(time, tofCount, isOnTime, isPlaying);
  return ACF_OK;
}

ACFRESULT TestTofParams::GetValues(int64_t* outTime, int64_t* outTofCount, bool* outIsOnTime, bool* outIsPlaying) {
  std::lock_guard lock(_mutex);
  if (outTime != nullptr) *outTime = _time;
  if (outTofCount != nullptr) *outTofCount = _tofCount;
  if (outIsOnTime != nullptr) *outIsOnTime = _isOnTime;
  if (outIsPlaying != nullptr) *outIsPlaying = _isPlaying;
  return ACF_OK;
}

// ---- TestInstance, TestInstanceContainer ----

ACFRESULT TestInstance::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (AnswerFace(iid, IID_IACFUnknown, static_cast<HWcommon::IHw_Instance*>(this), outInterface) ||
      AnswerFace(iid, IID_IHw_Instance, static_cast<HWcommon::IHw_Instance*>(this), outInterface)) {
    return ACF_OK;
  }
  *outInterface = nullptr;
  return ACF_E_NOINTERFACE;
}

ACFRESULT TestInstanceContainer::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (AnswerFace(iid, IID_IACFUnknown, static_cast<HWcommon::IHw_InstanceEnumeration*>(this), outInterface) ||
      AnswerFace(iid, IID_IHw_InstanceEnumeration, static_cast<HWcommon::IHw_InstanceEnumeration*>(this),
                 outInterface) ||
      AnswerFace(iid, IID_IHw_InstanceAddition, static_cast<HWcommon::IHw_InstanceAddition*>(this), outInterface)) {
    return ACF_OK;
  }
  *outInterface = nullptr;
  return ACF_E_NOINTERFACE;
}

ACFRESULT TestInstanceContainer::GetNumHwInstances(uint32_t* outCount) {
  if (outCount == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  *outCount = static_cast<uint32_t>(_instances.size());
  return ACF_OK;
}

ACFRESULT TestInstanceContainer::GetHwInstance(uint32_t index, HWcommon::IHw_Instance** outInstance) {
  if (outInstance == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  if (index >= _instances.size()) return ACF_E_INVALIDARG;
  *outInstance = ACFPtr<HWcommon::IHw_Instance>(_instances[index].get()).detach();
  return ACF_OK;
}

ACFRESULT TestInstanceContainer::SelectHwInstance(HWcommon::IHw_Instance* instance) {
  std::lock_guard lock(_mutex);
  _selected = instance;
  return ACF_OK;
}

ACFRESULT TestInstanceContainer::GetSelectedHwInstance(HWcommon::IHw_Instance** outInstance) {
  if (outInstance == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  *outInstance = ACFPtr<HWcommon::IHw_Instance>(_selected).detach();
  return ACF_OK;
}

ACFRESULT TestInstanceContainer::IsHwInstanceSelected(HWcommon::IHw_Instance* instance, bool* outSelected) {
  if (outSelected == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  *outSelected = instance != nullptr && _selected.get() == instance;
  return ACF_OK;
}

ACFRESULT TestInstanceContainer::AddHwInstance(const char* familyName, const char* modelName, const char* fileName,
                                               int32_t reserved, const acfUID& componentId) {
  std::lock_guard lock(_mutex);
  if (_failuresLeft > 0) {
    --_failuresLeft;
    return _failure;
  }
  _additions.push_back({familyName, modelName, fileName, reserved, componentId});
  _instances.push_back(FakeHost::MakeFake<TestInstance>(familyName, modelName));
  return ACF_OK;
}

std::vector<TestInstanceContainer::Addition> TestInstanceContainer::Additions() const {
  std::lock_guard lock(_mutex);
  return _additions;
}

void TestInstanceContainer::FailAdditions(int count, ACFRESULT result) {
  std::lock_guard lock(_mutex);
  _failuresLeft = count;
  _failure = result;
}

void TestInstanceContainer::AddForeignInstance(const char* familyName, const char* modelName) {
  std::lock_guard lock(_mutex);
  _instances.push_back(FakeHost::MakeFake<TestInstance>(familyName, modelName));
}

void TestInstanceContainer::ReleaseInstances() {
  std::lock_guard lock(_mutex);
  _selected = nullptr;
  _instances.clear();
}

// ---- TestVideoBuffer ----

namespace {

size_t BytesPerPixel(SupportedVideoFormat format) { return format == SupportedVideoFormat::BGRA ? 4 : 2; }

constexpr uint32_t kDataOffset = 64;

}  // namespace

TestVideoBuffer::TestVideoBuffer(SupportedVideoFormat format, int32_t width, int32_t height)
    : _width(width), _height(height) {
  size_t pixels = width > 0 && height > 0 ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0;
  _storage.assign(kDataOffset + pixels * BytesPerPixel(format), 0x80);
}

ACFRESULT TestVideoBuffer::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (AnswerFace(iid, IID_IACFUnknown, static_cast<HWSDK::IVideo_Buffer*>(this), outInterface) ||
      AnswerFace(iid, IID_IVideo_Buffer, static_cast<HWSDK::IVideo_Buffer*>(this), outInterface)) {
    return ACF_OK;
  }
  *outInterface = nullptr;
  return ACF_E_NOINTERFACE;
}

ACFRESULT TestVideoBuffer::GetFrameSize(int32_t* outWidth, int32_t* outHeight) {
  std::lock_guard lock(_mutex);
  if (ACFFAILED(_sizeQueryResult)) return _sizeQueryResult;
  *outWidth = _width;
  *outHeight = _height;
  return ACF_OK;
}

ACFRESULT TestVideoBuffer::GetDataAddress(void** outAddress) {
  std::lock_guard lock(_mutex);
  if (_completions > 0) ++_badCalls;  // the pixels are the editor's again
  *outAddress = _storage.data();
  return ACF_OK;
}

ACFRESULT TestVideoBuffer::GetDataOffset(uint32_t* outOffset) {
  *outOffset = kDataOffset;
  return ACF_OK;
}

ACFRESULT TestVideoBuffer::SetCompletionPercent(int32_t percent) {
  std::lock_guard lock(_mutex);
  if (percent != HWSDK::kVideoBufferCompletePercent || _percentSeen) ++_badCalls;
  _percentSeen = true;
  return ACF_OK;
}

ACFRESULT TestVideoBuffer::SignalCompletion(int32_t state, int32_t error, int32_t reserved) {
  std::lock_guard lock(_mutex);
  if (!_percentSeen || state != HWSDK::kVideoBufferStateComplete || error != 0 || reserved != 0) {
    ++_badCalls;
  } else {
    ++_completions;
  }
  _percentSeen = false;
  return ACF_OK;
}

void TestVideoBuffer::FailFrameSizeQuery(ACFRESULT result) {
  std::lock_guard lock(_mutex);
  _sizeQueryResult = result;
}

int TestVideoBuffer::CompletionCount() const {
  std::lock_guard lock(_mutex);
  return _completions;
}

int TestVideoBuffer::BadCompletionCalls() const {
  std::lock_guard lock(_mutex);
  return _badCalls;
}

// ---- TestNotification, TestAudioCallbacks ----

ACFRESULT TestNotification::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (AnswerFace(iid, IID_IACFUnknown, static_cast<HWSDK::IHWSDKNotification*>(this), outInterface) ||
      AnswerFace(iid, IID_IHWSDKNotification, static_cast<HWSDK::IHWSDKNotification*>(this), outInterface)) {
    return ACF_OK;
  }
  *outInterface = nullptr;
  return ACF_E_NOINTERFACE;
}

ACFRESULT TestNotification::Notify(int32_t code, int32_t, HWSDK::INotifyParams_TOFCallback*) {
  std::lock_guard lock(_mutex);
  _codes.push_back(code);
  return ACF_OK;
}

std::vector<int32_t> TestNotification::Codes() const {
  std::lock_guard lock(_mutex);
  return _codes;
}

void TestNotification::Clear() {
  std::lock_guard lock(_mutex);
  _codes.clear();
}

ACFRESULT TestAudioCallbacks::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (AnswerFace(iid, IID_IACFUnknown, static_cast<HWSDK::IAudio_Callbacks*>(this), outInterface) ||
      AnswerFace(iid, IID_IAudio_Callbacks, static_cast<HWSDK::IAudio_Callbacks*>(this), outInterface)) {
    return ACF_OK;
  }
  *outInterface = nullptr;
  return ACF_E_NOINTERFACE;
}

ACFRESULT TestAudioCallbacks::PullPlaybackSamples(float* destination, int32_t requested, int32_t* outDelivered,
                                                  int32_t, int32_t, int64_t*) {
  std::fill(destination, destination + 2 * static_cast<size_t>(requested), 0.0f);
  *outDelivered = requested;
  return ACF_OK;
}

ACFRESULT TestAudioCallbacks::ComputeMeterLevels(const float*, int32_t, int32_t, int32_t* outLevels) {
  outLevels[0] = outLevels[1] = 0;
  return ACF_OK;
}

// ---- TestHost ----

TestHost::TestHost()
    : _errLog(FakeHost::MakeFake<FakeHost::FakeErrLog>()),
      _container(FakeHost::MakeFake<TestInstanceContainer>()),
      _instance(FakeHost::MakeFake<TestInstance>("TamselOpenIOFamily", "Tamsel")) {}

TestHost::~TestHost() {
  ReleaseSingletons();
  _container->ReleaseInstances();
}

ACFRESULT TestHost::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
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
  _kept.push_back(ACFPtr<IACFUnknown>(static_cast<IACFUnknown*>(object.get())));
}

ACFRESULT TestHost::CreateInstance(const acfUID& componentId, IACFUnknown*, const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  *outInterface = nullptr;
  {
    std::lock_guard lock(_mutex);
    auto failure = std::ranges::find_if(_failures, [&](const auto& f) { return f.first == componentId; });
    if (failure != _failures.end()) {
      ACFRESULT result = failure->second;
      _failures.erase(failure);
      return result;
    }
  }
  if (componentId == ACFCompID_HwInstanceContainer) return _container->QueryInterface(iid, outInterface);
  if (componentId == ACFCompID_HWSDKVideoFormat) {
    auto format = FakeHost::MakeFake<TestFormat>();
    Keep(format, "video format");
    return format->QueryInterface(iid, outInterface);
  }
  if (componentId == ACFCompID_ACFString) {
    auto text = FakeHost::MakeFake<TestString>();
    Keep(text, "string");
    return text->QueryInterface(iid, outInterface);
  }
  if (componentId == ACFCompID_NotifyParams_TOFCallback) {
    auto params = FakeHost::MakeFake<TestTofParams>();
    Keep(params, "time-of-frame parameters");
    return params->QueryInterface(iid, outInterface);
  }
  return ACF_CLASS_E_CLASSNOTAVAILABLE;
}

ACFRESULT TestHost::RegisterSingleton(const acfUID& componentId, const acfUID& classId, IACFUnknown* singleton) {
  if (singleton == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  _singletons.emplace_back(componentId, classId, ACFPtr<IACFUnknown>(singleton));
  return ACF_OK;
}

ACFPtr<HWcommon::IHw_Instance> TestHost::MakeInstance(const char* familyName, const char* modelName) {
  auto instance = FakeHost::MakeFake<TestInstance>(familyName, modelName);
  return ACFPtr<HWcommon::IHw_Instance>(instance.get());
}

ACFPtr<HWSDK::IVideo_BasicFormat> TestHost::MakeFormat(HWSDK::PixelFormat pixelFormat, HWSDK::ColorSpace colorSpace,
                                                       int32_t width, int32_t height, HWSDK::RateCode rateCode) {
  auto format = FakeHost::MakeFake<TestFormat>();
  format->SetPixelFormat(pixelFormat);
  format->SetColorSpace(colorSpace);
  format->SetFrameSize(width, height);
  format->SetStoredSize(width, height);
  format->SetRateCode(rateCode);
  return ACFPtr<HWSDK::IVideo_BasicFormat>(format.get());
}

ACFPtr<TestVideoBuffer> TestHost::MakeBuffer(SupportedVideoFormat format, int32_t width, int32_t height) {
  auto buffer = FakeHost::MakeFake<TestVideoBuffer>(format, width, height);
  Keep(buffer, "video buffer");
  return buffer;
}

ACFPtr<TestNotification> TestHost::MakeNotification() {
  auto notification = FakeHost::MakeFake<TestNotification>();
  Keep(notification, "notification");
  return notification;
}

ACFPtr<TestAudioCallbacks> TestHost::MakeAudioCallbacks() {
  auto callbacks = FakeHost::MakeFake<TestAudioCallbacks>();
  Keep(callbacks, "audio callbacks");
  return callbacks;
}

void TestHost::FailCreation(const acfUID& componentId, ACFRESULT result) {
  std::lock_guard lock(_mutex);
  _failures.emplace_back(componentId, result);
}

std::vector<std::tuple<acfUID, acfUID, IACFUnknown*>> TestHost::Singletons() const {
  std::lock_guard lock(_mutex);
  std::vector<std::tuple<acfUID, acfUID, IACFUnknown*>> singletons;
  for (const auto& [componentId, classId, object] : _singletons) singletons.emplace_back(componentId, classId, object.get());
  return singletons;
}

void TestHost::ReleaseSingletons() {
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

std::string TestHost::TextOf(IACFString* text) {
  const char* bytes = nullptr;
  if (text == nullptr || ACFFAILED(text->GetText(kACFStringEncoding_UTF8, &bytes, nullptr))) return "<none>";
  return bytes;
}

}  // namespace Tamsel::Testing
