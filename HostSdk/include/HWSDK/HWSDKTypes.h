// Value types of the Open I/O hardware interfaces.
//
// The enumerations carry the integer codes that cross the boundary. Codes that the editor may send
// but that have no name here are still representable (static_cast), and the device must cope with
// them; e.g. a stream type of 7 or a stream mode of 5.
#pragma once

#include <cstdint>

namespace HWSDK {

enum class StreamType : int32_t {
  VideoStream = 0,
  AudioStream = 1,
  LTCStream = 2,
  AncillaryStream = 3,
};

// Note: X11's headers define a macro `None`; include them after this file's users, or not at all
// in the same translation unit.
enum class StreamMode : int32_t {
  None = 0,
  PlaySingleFrame = 1,
  PlayStreaming = 2,
  Capture = 3,
  PlayAndCapture = 4,
};

enum class ResetType : int32_t {
  Buffer = 1,
  Hardware = 2,
  ApplyControlPanelSettings = 3,
};

// Answered by IHw_Control::Reset; the device writes 0 (done).
enum class ResetStatus : int32_t {
  Done = 0,
};

// Answered by IHw_Check::SystemCheck; the device writes 0x7FFFFFFF.
enum class SystemStatus : int32_t {};

// The four kinds of capability question (IHw_Capabilities::DetermineCapabilities). Each is an open
// set of integer codes defined by the editor; Boolean codes 1 to 20 are the ones it asks.
enum class CapabilitiesBooleanType : int32_t {};
enum class CapabilitiesSInt32Type : int32_t {};
enum class CapabilitiesUInt32Type : int32_t {};
enum class CapabilitiesStringType : int32_t {};

enum class AudioSampleRate : int32_t {
  Clock48000 = 18,
};

enum class VersionedResourceType : int32_t {
  Driver = 1,
  Firmware = 4,
};

// Answered by IHw_VersionedResource::GetStatus; the device answers 2 for its resources.
enum class VersionedResourceStatus : int32_t {};

// Pixel layout of a video format.
enum class PixelFormat : int32_t {
  CbYCrY = 2,  // 8-bit 4:2:2, bytes U0 Y0 V0 Y1 per pixel pair ("UYVY")
  ARGB = 4,
  BGRA = 8,  // 8-bit, bytes B G R A per pixel
  RGB = 64,
  Mono = 1024,
  RGBA = 2048,
};

enum class ColorSpace : int32_t {
  MONO = 1,
  RGB = 2,
  YCbCr_601 = 4,
  YCbCr_709 = 8,
};

// A video format's rate is an integer code: frames per second, except that 23, 29 and 59 stand for
// 24000/1001, 30000/1001 and 60000/1001. The device offers 60, 59, 50, 30, 29, 25, 24 and 23.
using RateCode = int32_t;

}  // namespace HWSDK
