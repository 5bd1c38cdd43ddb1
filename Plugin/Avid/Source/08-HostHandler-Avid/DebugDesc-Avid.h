// Readable names of the editor's codes, for log lines.
#pragma once

#include <string>

#include "ACF/ACFTypes.h"
#include "HWSDK/HWSDKTypes.h"

namespace Tamsel::Avid {

// "ACF_E_POINTER" for a known result code, its hexadecimal value ("0x8A030046") otherwise.
std::string DebugDesc(ACFRESULT result);
// "VideoStream", "PlayStreaming", …; the number for a value without a name.
std::string DebugDesc(HWSDK::StreamType streamType);
std::string DebugDesc(HWSDK::StreamMode streamMode);

}  // namespace Tamsel::Avid
