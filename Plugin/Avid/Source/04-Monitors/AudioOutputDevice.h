// One audio output device as the plug-in knows it: a plain value, copied freely. The settings store
// its uid; the control page lists its name.
#pragma once

#include <cstdint>
#include <string>

namespace Tamsel {

constexpr uint32_t MakeFourCharCode(const char (&code)[5]) {
  return (uint32_t{static_cast<unsigned char>(code[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(code[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(code[2])} << 8) |
         uint32_t{static_cast<unsigned char>(code[3])};
}

// Transport types, as four-character codes; they sort devices (0, unknown, sorts first).
inline constexpr uint32_t kAudioTransportTypeUnknown = 0;
inline constexpr uint32_t kAudioTransportTypeAirPlay = MakeFourCharCode("airp");  // network sinks
inline constexpr uint32_t kAudioTransportTypeBuiltIn = MakeFourCharCode("bltn");
inline constexpr uint32_t kAudioTransportTypeBluetooth = MakeFourCharCode("blue");
inline constexpr uint32_t kAudioTransportTypeDisplayPort = MakeFourCharCode("dprt");
inline constexpr uint32_t kAudioTransportTypeFireWire = MakeFourCharCode("1394");
inline constexpr uint32_t kAudioTransportTypeAggregate = MakeFourCharCode("grup");
inline constexpr uint32_t kAudioTransportTypeHdmi = MakeFourCharCode("hdmi");
inline constexpr uint32_t kAudioTransportTypeThunderbolt = MakeFourCharCode("thun");
inline constexpr uint32_t kAudioTransportTypeUsb = MakeFourCharCode("usb ");
inline constexpr uint32_t kAudioTransportTypeVirtual = MakeFourCharCode("virt");

struct AudioOutputDevice {
  std::string name;  // the sink's description, as the desktop shows it
  std::string uid;   // the sink's name: persistent; what the settings store
  uint32_t id = 0;   // the sink's index on its server, for this server's lifetime
  uint32_t transportType = kAudioTransportTypeUnknown;
};

}  // namespace Tamsel
