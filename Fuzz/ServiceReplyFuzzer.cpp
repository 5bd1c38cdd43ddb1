// The stream-key service's reply: whatever it holds gives one clear answer, a reply with a NUL byte
// gives none, and a stream URL in it keeps the rules of every destination before an element sees
// it.
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "DestinationRules.h"
#include "FuzzCheck.h"
#include "FuzzInputs.h"
#include "StreamService/StreamUrlFetcher.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gst_init(nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Tamsel;
  const auto [tenBit, latencyMs, reply] = Fuzz::ReadServiceReplyInput(data, size);

  const StreamUrlFetcher::Result result = StreamUrlFetcher::MakeResultFromReply(reply, latencyMs, tenBit);
  TAMSEL_FUZZ_RULE(result.ok == result.streamUrlQ.has_value(), reply);
  TAMSEL_FUZZ_RULE(!result.tenBitStreamUrlQ || (result.ok && tenBit), reply);
  if (!result.ok) return 0;
  TAMSEL_FUZZ_RULE(reply.find('\0') == std::string::npos, reply);
  TAMSEL_FUZZ_RULE(result.failureKind == StreamUrlFetcher::FailureKind::Other, reply);
  const std::string& url = tenBit ? *result.tenBitStreamUrlQ : *result.streamUrlQ;
  TAMSEL_FUZZ_RULE(!url.empty(), reply);
  Fuzz::CheckDestinationRules(url, Fuzz::DestinationSource::ServiceReply);
  return 0;
}
