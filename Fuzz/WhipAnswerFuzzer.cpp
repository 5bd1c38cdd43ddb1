// A WHIP endpoint's answer to the offer (status, Location header, SDP body): the session's resource
// never steps down from https nor moves onto this machine, and the SDP is read without harm.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "06-Common/WhipHttp.h"
#include "06-Common/WhipSdp.h"
#include "DestinationRules.h"
#include "FuzzCheck.h"
#include "FuzzInputs.h"

namespace {

// A certificate that the answer's fingerprint is compared with, as webrtcbin would report the peer's.
constexpr const char* kPeerCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBfTCCASOgAwIBAgIUZHXcm/SkMdbvmqTZ2on30MLPtEowCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJd2hpcC1mdXp6MB4XDTI2MTIxNzAyMDIyMVoXDTM2MTIxNDAy
MDIyMVowFDESMBAGA1UEAwwJd2hpcC1mdXp6MFkwEwYHKoZIzj0CAQYIKoZIzj0D
AQcDQgAEEnVx5Nx7m8I1P9r2MLHcS8lymu57Z2hMorwvQi4C/d21un1n8/UEqRi6
VxZXBE48jW+W9idyPhgWzF32g3O/J6NTMFEwHQYDVR0OBBYEFJEmbdGN6JiSwJD5
iGZCuuYq400dMB8GA1UdIwQYMBaAFJEmbdGN6JiSwJD5iGZCuuYq400dMA8GA1Ud
EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIgUtFk6p2prYlCKOQy79KLv1Id
spDt29QcGgdZXXDwD4oCIQCj2MK7gU7t4/3ChRcfryrsH7v1rW7YSHRypnBoJADv
CA==
-----END CERTIFICATE-----
)";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gst_init(nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Tamsel;
  using Outcome = Whip::PostResult::Outcome;
  const Fuzz::WhipAnswerInput input = Fuzz::ReadWhipAnswerInput(data, size);
  const Whip::EndpointUrl& endpoint = Fuzz::kWhipAnswerEndpoints[input.endpointIndex];
  const long status = input.status;
  const bool hasLocation = input.hasLocation;
  const std::string& location = input.location;

  const Whip::PostResult result =
      Whip::MakePostResult(endpoint, status, hasLocation ? location.c_str() : nullptr, input.body);
  TAMSEL_FUZZ_RULE((result.outcome == Outcome::Refused) == (status != 201), location);
  if (result.outcome != Outcome::Created) return 0;
  TAMSEL_FUZZ_RULE(hasLocation, location);
  const Whip::EndpointUrl& resource = result.resource;
  // The DELETE at the end of the session goes here.
  TAMSEL_FUZZ_RULE(!endpoint.isHttps || resource.isHttps, location);
  TAMSEL_FUZZ_RULE(resource.isHttps || Fuzz::IsThisMachineHost(resource.host), location);
  TAMSEL_FUZZ_RULE(endpoint.isLoopback || !Fuzz::IsThisMachineHost(resource.host), location);

  if (GstSDPMessage* sdp = Whip::ParseAnswerQ(result.answer)) {
    TAMSEL_FUZZ_RULE(gst_sdp_message_medias_len(sdp) > 0, result.answer);
    if (std::optional<Whip::Fingerprint> fingerprint = Whip::FindFingerprint(*sdp)) {
      (void)Whip::CertificateMatches(kPeerCertificate, *fingerprint);
    }
    gst_sdp_message_free(sdp);
  }
  return 0;
}
