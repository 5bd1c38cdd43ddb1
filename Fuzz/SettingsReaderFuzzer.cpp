// "Config.json" as the plug-in reads it at start-up: any text gives a record, a text with a NUL byte
// is never a usable file, the repaired record is stable, and the file written from it is usable
// (never kept aside as unusable) and reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "Settings/Config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Tamsel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Config config = MakeConfigFromFileText(text);
  TAMSEL_FUZZ_RULE(text.find('\0') == std::string_view::npos || MakeConfigFileReadingFromText(text).unusableReasonQ,
                   text);
  // A record read but not yet repaired can still be written (the file never throws).
  (void)MakeConfigFileText(config);

  FixConfig(&config);
  Config again = config;
  TAMSEL_FUZZ_RULE(!FixConfig(&again), text);

  const std::string fileText = MakeConfigFileText(config);
  TAMSEL_FUZZ_RULE(fileText.find('\n') == std::string::npos, text);
  const ConfigFileReading reading = MakeConfigFileReadingFromText(fileText);
  TAMSEL_FUZZ_RULE(!reading.unusableReasonQ && fileText.size() <= kMaxConfigFileSize, text);
  TAMSEL_FUZZ_RULE(reading.config == config, text);
  return 0;
}
