// A picture the editor plays out, in one of the three formats the device accepts.
//
// The buffer records its completion calls and guards its pixels: from the first completion call
// until Recycle, the pixel memory is unreadable, so a device that touches the pixels of a buffer it
// already reported complete crashes at once (a segmentation fault) instead of reading stale data.
// Calls on the buffer's interface after completion are counted as well.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "FakeHost/FakeObject.h"
#include "HWSDK/HWSDKTypes.h"
#include "HWSDK/IVideo_Buffer.h"

namespace Tamsel::FakeHost {

// The three output formats the device accepts (UYVY in BT.709 or BT.601 colours, or BGRA).
enum class FakePixelFormat { Uyvy709, Uyvy601, Bgra };

// The editor's (pixel format, colour space) pair of a format.
HWSDK::PixelFormat PixelFormatOf(FakePixelFormat format);
HWSDK::ColorSpace ColorSpaceOf(FakePixelFormat format);

class FakeVideoBuffer final : public FakeObject, public HWSDK::IVideo_Buffer {
 public:
  struct CompletionCall {
    enum class Kind { Percent, Signal } kind;
    int32_t values[3];

    friend bool operator==(const CompletionCall&, const CompletionCall&) = default;
  };

  // `dataOffset` bytes lie between the data address and the first pixel.
  FakeVideoBuffer(FakePixelFormat format, int32_t width, int32_t height, uint32_t dataOffset = 64);
  ~FakeVideoBuffer() override;

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  ACFRESULT GetFrameSize(int32_t* outWidth, int32_t* outHeight) override;
  ACFRESULT GetDataAddress(void** outAddress) override;
  ACFRESULT GetDataOffset(uint32_t* outOffset) override;
  ACFRESULT SetCompletionPercent(int32_t percent) override;
  ACFRESULT SignalCompletion(int32_t state, int32_t error, int32_t reserved) override;

  FakePixelFormat Format() const { return _format; }
  int32_t Width() const { return _width; }
  int32_t Height() const { return _height; }
  std::size_t BytesPerPixel() const { return _format == FakePixelFormat::Bgra ? 4 : 2; }
  std::size_t RowBytes() const { return BytesPerPixel() * static_cast<std::size_t>(_width); }
  std::size_t PixelBytes() const { return RowBytes() * static_cast<std::size_t>(_height); }
  // The first pixel; to be written only while the buffer is not completed.
  uint8_t* Pixels() { return _memory + _dataOffset; }
  // Every pixel pair U Y V Y (UYVY formats only).
  void FillUyvy(uint8_t y, uint8_t u, uint8_t v);
  // Every pixel B G R A (BGRA only).
  void FillBgra(uint8_t b, uint8_t g, uint8_t r, uint8_t a);

  // The next frame-size query answers `result` (and, on success, this size) instead of the truth.
  void OverrideFrameSize(ACFRESULT result, int32_t width, int32_t height);

  std::vector<CompletionCall> CompletionCalls() const;
  // Reported complete exactly once: 100, then 3, 0, 0, and nothing else.
  bool IsCompletedExactlyOnce() const;
  bool IsCompleted() const;
  // Waits up to `timeout` for the second completion call.
  bool WaitForCompletion(std::chrono::milliseconds timeout) const;
  // Frame-size, data-address and data-offset queries that came after the first completion call.
  int CallsAfterCompletion() const;
  // Makes the buffer usable again for the next picture, as the editor does with a completed buffer.
  void Recycle();
  // Whether completion makes the pixels unreadable (it does at first); calls after completion are
  // counted either way. Changing the protection of the pages can cost far more than the picture
  // itself (tens of milliseconds a picture in a sandboxed kernel), so a host that plays in real
  // time turns it off. Only while the buffer is not completed.
  void SetGuardingPixels(bool isGuarding);

 private:
  void ProtectPixelsLocked();

  const FakePixelFormat _format;
  const int32_t _width;
  const int32_t _height;
  const uint32_t _dataOffset;
  std::size_t _mappedBytes = 0;
  uint8_t* _memory = nullptr;

  mutable std::mutex _mutex;
  mutable std::condition_variable _completed;
  std::vector<CompletionCall> _completionCalls;
  int _callsAfterCompletion = 0;
  bool _protected = false;
  bool _isGuardingPixels = true;
  bool _frameSizeOverridden = false;
  ACFRESULT _frameSizeResult = ACF_OK;
  int32_t _overriddenWidth = 0;
  int32_t _overriddenHeight = 0;
};

}  // namespace Tamsel::FakeHost
