/*
 * Turns result and stream codes into text for log lines, with a numeric form for values that match
 * no case, so each overload has an answer for any input.
 */
#include "08-HostHandler-Avid/DebugDesc-Avid.h"

#include <fmt/format.h>

namespace Tamsel::Avid {

std::string DebugDesc(ACFRESULT result) {
  switch (result) {
    case ACF_OK: return "ACF_OK";
    case ACF_E_NOTIMPL: return "ACF_E_NOTIMPL";
    case ACF_E_OUTOFMEMORY: return "ACF_E_OUTOFMEMORY";
    case ACF_E_INVALIDARG: return "ACF_E_INVALIDARG";
    case ACF_E_NOINTERFACE: return "ACF_E_NOINTERFACE";
    case ACF_E_POINTER: return "ACF_E_POINTER";
    case ACF_E_FAIL: return "ACF_E_FAIL";
    case ACF_E_UNEXPECTED: return "ACF_E_UNEXPECTED";
    case ACF_CLASS_E_CLASSNOTAVAILABLE: return "ACF_CLASS_E_CLASSNOTAVAILABLE";
    // The cast prints the 32-bit pattern; a negative number formatted as it stands would come out
    // with a minus sign. A result of -1 gives 0xFFFFFFFF.
    default: return fmt::format("0x{:08X}", static_cast<uint32_t>(result));
  }
}

std::string DebugDesc(HWSDK::StreamType streamType) {
  switch (streamType) {
    case HWSDK::StreamType::VideoStream: return "VideoStream";
    case HWSDK::StreamType::AudioStream: return "AudioStream";
    case HWSDK::StreamType::LTCStream: return "LTCStream";
    case HWSDK::StreamType::AncillaryStream: return "AncillaryStream";
  }
  // Reached when the value matches no case. The switch has no default, so a compiler can warn when
  // an enumerator is left out.
  return fmt::format("StreamType {}", static_cast<int32_t>(streamType));
}

std::string DebugDesc(HWSDK::StreamMode streamMode) {
  switch (streamMode) {
    case HWSDK::StreamMode::None: return "None";
    case HWSDK::StreamMode::PlaySingleFrame: return "PlaySingleFrame";
    case HWSDK::StreamMode::PlayStreaming: return "PlayStreaming";
    case HWSDK::StreamMode::Capture: return "Capture";
    case HWSDK::StreamMode::PlayAndCapture: return "PlayAndCapture";
  }
  return fmt::format("StreamMode {}", static_cast<int32_t>(streamMode));
}

}  // namespace Tamsel::Avid
