/*
 * Records what is set on a video format in two ways. Every setter appends its values to one list
 * in call order; pixel format, colour space, frame size and rate code are also kept in members for
 * the getters. The other setters go through Record and have no getter, so their values show only
 * in SetterValues. One mutex guards the list and the members.
 */
#include "FakeHost/FakeVideoFormat.h"

namespace Tamsel::FakeHost {

// Runs the setters instead of filling the members, so SetterValues starts with 13 values here, but
// empty after the default constructor. The call order fixes the positions: width and height of the
// frame size are at index 7 and 8, after 1 + 1 + 2 + 2 + 1 values.
FakeVideoFormat::FakeVideoFormat(HWSDK::PixelFormat pixelFormat, HWSDK::ColorSpace colorSpace, int32_t width,
                                 int32_t height, HWSDK::RateCode rateCode) {
  SetPixelFormat(pixelFormat);
  SetColorSpace(colorSpace);
  SetPixelAspectRatio(1, 1);
  SetAlignment(256, 256);
  SetMaximumBufferSize(0x7FFFFFFF);
  SetFrameSize(width, height);
  SetStoredSize(width, height);
  SetRateCode(rateCode);
  SetFieldOrder(0);
}

ACFRESULT FakeVideoFormat::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(iid, outInterface,
                              {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)},
                               {IID_IVideo_BasicFormat, static_cast<HWSDK::IVideo_BasicFormat*>(this)}});
}

ACFRESULT FakeVideoFormat::SetPixelFormat(HWSDK::PixelFormat pixelFormat) {
  std::lock_guard lock(_mutex);
  _pixelFormat = pixelFormat;
  _setterValues.push_back(static_cast<int32_t>(pixelFormat));
  return ACF_OK;
}

ACFRESULT FakeVideoFormat::SetColorSpace(HWSDK::ColorSpace colorSpace) {
  std::lock_guard lock(_mutex);
  _colorSpace = colorSpace;
  _setterValues.push_back(static_cast<int32_t>(colorSpace));
  return ACF_OK;
}

ACFRESULT FakeVideoFormat::SetPixelAspectRatio(int32_t numerator, int32_t denominator) {
  return Record({numerator, denominator});
}

ACFRESULT FakeVideoFormat::SetAlignment(int32_t rowAlignment, int32_t bufferAlignment) {
  return Record({rowAlignment, bufferAlignment});
}

ACFRESULT FakeVideoFormat::SetMaximumBufferSize(int32_t bytes) { return Record({bytes}); }

// Appends on its own because Record would lock the same non-recursive mutex again.
ACFRESULT FakeVideoFormat::SetFrameSize(int32_t width, int32_t height) {
  std::lock_guard lock(_mutex);
  _width = width;
  _height = height;
  _setterValues.insert(_setterValues.end(), {width, height});
  return ACF_OK;
}

ACFRESULT FakeVideoFormat::SetStoredSize(int32_t width, int32_t height) { return Record({width, height}); }

ACFRESULT FakeVideoFormat::SetRateCode(HWSDK::RateCode rateCode) {
  std::lock_guard lock(_mutex);
  _rateCode = rateCode;
  _setterValues.push_back(rateCode);
  return ACF_OK;
}

ACFRESULT FakeVideoFormat::SetFieldOrder(int32_t fieldOrder) { return Record({fieldOrder}); }

ACFRESULT FakeVideoFormat::GetPixelFormat(HWSDK::PixelFormat* outPixelFormat) {
  if (outPixelFormat == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  *outPixelFormat = _pixelFormat;
  return ACF_OK;
}

ACFRESULT FakeVideoFormat::GetColorSpace(HWSDK::ColorSpace* outColorSpace) {
  if (outColorSpace == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  *outColorSpace = _colorSpace;
  return ACF_OK;
}

ACFRESULT FakeVideoFormat::GetFrameSize(int32_t* outWidth, int32_t* outHeight) {
  // With either pointer null, neither output is written.
  if (outWidth == nullptr || outHeight == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  *outWidth = _width;
  *outHeight = _height;
  return ACF_OK;
}

ACFRESULT FakeVideoFormat::GetRateCode(HWSDK::RateCode* outRateCode) {
  if (outRateCode == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  *outRateCode = _rateCode;
  return ACF_OK;
}

// Returns a copy, so later setter calls do not change what the caller holds.
std::vector<int32_t> FakeVideoFormat::SetterValues() const {
  std::lock_guard lock(_mutex);
  return _setterValues;
}

// One insert under the lock keeps the two values of a call next to each other even when several
// threads set values.
ACFRESULT FakeVideoFormat::Record(std::initializer_list<int32_t> values) {
  std::lock_guard lock(_mutex);
  _setterValues.insert(_setterValues.end(), values);
  return ACF_OK;
}

}  // namespace Tamsel::FakeHost
