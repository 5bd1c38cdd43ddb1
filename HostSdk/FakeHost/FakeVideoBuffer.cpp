/*
 * Gives a picture its own mapped pages and plays the editor's side of its completion. The first
 * SetCompletionPercent or SignalCompletion sets _protected, interface queries made after that are
 * counted, and Recycle starts over. Completion calls are kept in order for the checks, and a
 * signal also wakes WaitForCompletion. _mutex covers this state, but the Fill methods write pixels
 * without it, so they belong before completion or after Recycle.
 */
#include "FakeHost/FakeVideoBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace Tamsel::FakeHost {

HWSDK::PixelFormat PixelFormatOf(FakePixelFormat format) {
  return format == FakePixelFormat::Bgra ? HWSDK::PixelFormat::BGRA : HWSDK::PixelFormat::CbYCrY;
}

HWSDK::ColorSpace ColorSpaceOf(FakePixelFormat format) {
  switch (format) {
    case FakePixelFormat::Uyvy709: return HWSDK::ColorSpace::YCbCr_709;
    case FakePixelFormat::Uyvy601: return HWSDK::ColorSpace::YCbCr_601;
    case FakePixelFormat::Bgra: return HWSDK::ColorSpace::RGB;
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new format lacks a case.
  return HWSDK::ColorSpace::RGB;
}

FakeVideoBuffer::FakeVideoBuffer(FakePixelFormat format, int32_t width, int32_t height, uint32_t dataOffset)
    : _format(format),
      _width(std::max(width, 0)),
      _height(std::max(height, 0)),
      _dataOffset(dataOffset) {
  // Whole pages of their own, so the pixels can be made unreadable without touching anything else.
  const std::size_t pageBytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages because mprotect works on pages: a 64 x 32 BGRA picture with offset
  // 64 needs 8256 bytes, which makes 12288 with 4096-byte pages. The outer max keeps one page for
  // an empty picture without an offset, since mmap refuses a length of zero.
  _mappedBytes = std::max<std::size_t>((_dataOffset + PixelBytes() + pageBytes - 1) / pageBytes * pageBytes, pageBytes);
  void* memory = mmap(nullptr, _mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not a null pointer.
  if (memory == MAP_FAILED) throw std::bad_alloc();
  _memory = static_cast<uint8_t*>(memory);
}

FakeVideoBuffer::~FakeVideoBuffer() { munmap(_memory, _mappedBytes); }

ACFRESULT FakeVideoBuffer::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(iid, outInterface,
                              {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)},
                               {IID_IVideo_Buffer, static_cast<HWSDK::IVideo_Buffer*>(this)}});
}

ACFRESULT FakeVideoBuffer::GetFrameSize(int32_t* outWidth, int32_t* outHeight) {
  // Checked first, so a refused call is neither counted nor uses up an override.
  if (outWidth == nullptr || outHeight == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  if (_protected) ++_callsAfterCompletion;
  if (_frameSizeOverridden) {
    // Cleared before the result is looked at, so a failing override lasts for one query too. A
    // failure leaves both outputs as they were.
    _frameSizeOverridden = false;
    if (ACFFAILED(_frameSizeResult)) return _frameSizeResult;
    *outWidth = _overriddenWidth;
    *outHeight = _overriddenHeight;
    return _frameSizeResult;
  }
  *outWidth = _width;
  *outHeight = _height;
  return ACF_OK;
}

ACFRESULT FakeVideoBuffer::GetDataAddress(void** outAddress) {
  if (outAddress == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  if (_protected) ++_callsAfterCompletion;
  *outAddress = _memory;
  return ACF_OK;
}

ACFRESULT FakeVideoBuffer::GetDataOffset(uint32_t* outOffset) {
  if (outOffset == nullptr) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  if (_protected) ++_callsAfterCompletion;
  *outOffset = _dataOffset;
  return ACF_OK;
}

ACFRESULT FakeVideoBuffer::SetCompletionPercent(int32_t percent) {
  std::lock_guard lock(_mutex);
  _completionCalls.push_back({CompletionCall::Kind::Percent, {percent, 0, 0}});
  ProtectPixelsLocked();
  return ACF_OK;
}

ACFRESULT FakeVideoBuffer::SignalCompletion(int32_t state, int32_t error, int32_t reserved) {
  {
    std::lock_guard lock(_mutex);
    _completionCalls.push_back({CompletionCall::Kind::Signal, {state, error, reserved}});
    ProtectPixelsLocked();
  }
  // Notified after the inner scope has released the lock, so a woken waiter need not block on it
  // at once.
  _completed.notify_all();
  return ACF_OK;
}

void FakeVideoBuffer::FillUyvy(uint8_t y, uint8_t u, uint8_t v) {
  const uint8_t pair[4] = {u, y, v, y};
  uint8_t* pixels = Pixels();
  // Four bytes hold two pixels that share U and V. A remainder under four bytes is left alone: a 3
  // x 1 picture has 6 bytes, and the last 2 are not written.
  for (std::size_t i = 0; i + 4 <= PixelBytes(); i += 4) std::memcpy(pixels + i, pair, 4);
}

void FakeVideoBuffer::FillBgra(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  const uint8_t pixel[4] = {b, g, r, a};
  uint8_t* pixels = Pixels();
  for (std::size_t i = 0; i + 4 <= PixelBytes(); i += 4) std::memcpy(pixels + i, pixel, 4);
}

void FakeVideoBuffer::OverrideFrameSize(ACFRESULT result, int32_t width, int32_t height) {
  std::lock_guard lock(_mutex);
  _frameSizeOverridden = true;
  _frameSizeResult = result;
  _overriddenWidth = width;
  _overriddenHeight = height;
}

std::vector<FakeVideoBuffer::CompletionCall> FakeVideoBuffer::CompletionCalls() const {
  std::lock_guard lock(_mutex);
  return _completionCalls;
}

// Compares the whole list, so a missing, extra or swapped call gives false. CompletionCalls takes
// the lock.
bool FakeVideoBuffer::IsCompletedExactlyOnce() const {
  const std::vector<CompletionCall> expected = {
      {CompletionCall::Kind::Percent, {HWSDK::kVideoBufferCompletePercent, 0, 0}},
      {CompletionCall::Kind::Signal, {HWSDK::kVideoBufferStateComplete, 0, 0}}};
  return CompletionCalls() == expected;
}

bool FakeVideoBuffer::IsCompleted() const {
  std::lock_guard lock(_mutex);
  return std::any_of(_completionCalls.begin(), _completionCalls.end(),
                     [](const CompletionCall& call) { return call.kind == CompletionCall::Kind::Signal; });
}

// The predicate searches the recorded calls, so a signal that came before the wait returns true at
// once, while a percent call alone does not end the wait.
bool FakeVideoBuffer::WaitForCompletion(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  return _completed.wait_for(lock, timeout, [this] {
    return std::any_of(_completionCalls.begin(), _completionCalls.end(),
                       [](const CompletionCall& call) { return call.kind == CompletionCall::Kind::Signal; });
  });
}

int FakeVideoBuffer::CallsAfterCompletion() const {
  std::lock_guard lock(_mutex);
  return _callsAfterCompletion;
}

void FakeVideoBuffer::Recycle() {
  std::lock_guard lock(_mutex);
  // Access is given back only where ProtectPixelsLocked took it away, which relies on the guarding
  // flag being the same as at completion.
  if (_protected && _isGuardingPixels) mprotect(_memory, _mappedBytes, PROT_READ | PROT_WRITE);
  _protected = false;
  _completionCalls.clear();
  _callsAfterCompletion = 0;
}

void FakeVideoBuffer::SetGuardingPixels(bool isGuarding) {
  std::lock_guard lock(_mutex);
  _isGuardingPixels = isGuarding;
}

// The caller holds _mutex. Only the first completion call since construction or Recycle passes the
// check, so the pages are protected once per picture.
void FakeVideoBuffer::ProtectPixelsLocked() {
  if (_protected) return;
  _protected = true;
  if (_isGuardingPixels) mprotect(_memory, _mappedBytes, PROT_NONE);
}

}  // namespace Tamsel::FakeHost
