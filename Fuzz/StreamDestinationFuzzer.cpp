// What the user enters as stream key or URL: a URL is used only on the service's domain, and the
// sink it reaches aims where the checks saw.
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "DestinationRules.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gst_init(nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view entry(reinterpret_cast<const char*>(data), size);
  Tamsel::Fuzz::CheckDestinationRules(entry, Tamsel::Fuzz::DestinationSource::UserEntry);
  // The same text from the service, which no domain check covers.
  Tamsel::Fuzz::CheckDestinationRules(entry, Tamsel::Fuzz::DestinationSource::ServiceReply);
  return 0;
}
