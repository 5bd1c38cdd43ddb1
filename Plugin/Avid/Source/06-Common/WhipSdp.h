// What the WHIP element adds to webrtcbin's handling of SDP: the offer's "a=ssrc" lines, and the
// check that the peer's DTLS certificate is the one the answer names.
#pragma once

#include <gst/sdp/sdp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tamsel::Whip {

// Gives every media section that has no "a=ssrc" line one naming the SSRC that its stream sends
// with (`ssrcByMedia[i]` for the i-th section; sections without a known SSRC stay as they are).
// A receiver that bundles several streams of one payload type tells them apart only by these lines:
// without them every simulcast layer would land on the first video section. Returns how many lines
// were added.
int AddMissingSsrcAttributes(GstSDPMessage& sdp, const std::vector<std::optional<uint32_t>>& ssrcByMedia,
                             std::string_view cname);

// The endpoint's answer as an SDP message with at least one media section; null for any other
// text. The caller frees it with gst_sdp_message_free.
GstSDPMessage* ParseAnswerQ(std::string_view answer);

struct Fingerprint {
  std::string hashFunction;  // "sha-256", …
  std::string value;         // hex bytes separated by colons
};

// The certificate fingerprint ("a=fingerprint") that applies to the first media section: its own,
// else the session's.
std::optional<Fingerprint> FindFingerprint(const GstSDPMessage& sdp);

// Whether the PEM certificate hashes to `fingerprint`. The hash functions are sha-1, sha-256,
// sha-384 and sha-512; anything else, or a certificate that cannot be read, does not match.
bool CertificateMatches(std::string_view pemCertificate, const Fingerprint& fingerprint);

}  // namespace Tamsel::Whip
