/*
 * Edits an offer's media sections and reads an endpoint's answer. For the answer, ParseAnswerQ
 * yields the message, FindFingerprint takes the certificate fingerprint out of it, and
 * CertificateMatches hashes a PEM certificate to compare with that fingerprint. No state is kept
 * between calls; failures come back as null, an empty optional or false.
 */
#include "06-Common/WhipSdp.h"

#include <fmt/format.h>
#include <glib.h>
#include <strings.h>

#include <memory>

namespace Tamsel::Whip {
namespace {

bool HasSsrcAttribute(const GstSDPMedia& media) {
  return gst_sdp_media_get_attribute_val(&media, "ssrc") != nullptr;
}

// Splits at the first space: "sha-256 AB:CD" gives "sha-256" and "AB:CD". A missing attribute, or
// one without a space, gives nothing, which lets FindFingerprint fall back to the session's.
std::optional<Fingerprint> ParseFingerprint(const char* attribute) {
  if (attribute == nullptr) return std::nullopt;
  std::string_view text = attribute;
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return Fingerprint{std::string(text.substr(0, space)), std::string(text.substr(space + 1))};
}

std::optional<GChecksumType> ChecksumTypeOf(const std::string& hashFunction) {
  const char* name = hashFunction.c_str();
  if (strcasecmp(name, "sha-1") == 0) return G_CHECKSUM_SHA1;
  if (strcasecmp(name, "sha-256") == 0) return G_CHECKSUM_SHA256;
  if (strcasecmp(name, "sha-384") == 0) return G_CHECKSUM_SHA384;
  if (strcasecmp(name, "sha-512") == 0) return G_CHECKSUM_SHA512;
  return std::nullopt;
}

// The DER bytes of the first certificate in a PEM text.
std::optional<std::string> DerFromPem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t begin = pem.find(kBegin);
  size_t end = pem.find(kEnd);
  // An END marker ahead of the first BEGIN is refused, since the length computed below would wrap
  // around.
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
  std::string base64(pem.substr(begin + kBegin.size(), end - begin - kBegin.size()));
  gsize length = 0;
  // GLib's decoder skips characters outside the base64 alphabet, so the line breaks of the PEM
  // body need no stripping.
  std::unique_ptr<guchar, decltype(&g_free)> der(g_base64_decode(base64.c_str(), &length), &g_free);
  if (!der || length == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(der.get()), length);
}

}  // namespace

int AddMissingSsrcAttributes(GstSDPMessage& sdp, const std::vector<std::optional<uint32_t>>& ssrcByMedia,
                             std::string_view cname) {
  int added = 0;
  guint count = gst_sdp_message_medias_len(&sdp);
  // Stops at the shorter of the two lists, so sections beyond the end of `ssrcByMedia` stay
  // untouched.
  for (guint i = 0; i < count && i < ssrcByMedia.size(); ++i) {
    // The SDP library hands out media sections as const; editing them in place is how it is used.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(&sdp, i));
    // Skipping sections that already have the line also makes a second call add nothing.
    if (!ssrcByMedia[i] || HasSsrcAttribute(*media)) continue;
    std::string value = fmt::format("{} cname:{}", *ssrcByMedia[i], cname);
    gst_sdp_media_add_attribute(media, "ssrc", value.c_str());
    ++added;
  }
  return added;
}

GstSDPMessage* ParseAnswerQ(std::string_view answer) {
  // An endpoint may send 201 without a body; the parser takes empty text for a caller's mistake
  // and complains as such (a GLib critical, fatal where criticals are made so).
  if (answer.empty()) return nullptr;
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  // Text can parse and still hold no media section, so both are checked; the message is allocated
  // beforehand and must be freed on either failure.
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(answer.data()),
                                   static_cast<guint>(answer.size()), sdp) != GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return nullptr;
  }
  return sdp;
}

std::optional<Fingerprint> FindFingerprint(const GstSDPMessage& sdp) {
  if (gst_sdp_message_medias_len(&sdp) > 0) {
    const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, 0);
    if (auto own = ParseFingerprint(gst_sdp_media_get_attribute_val(media, "fingerprint"))) return own;
  }
  return ParseFingerprint(gst_sdp_message_get_attribute_val(&sdp, "fingerprint"));
}

bool CertificateMatches(std::string_view pemCertificate, const Fingerprint& fingerprint) {
  std::optional<GChecksumType> type = ChecksumTypeOf(fingerprint.hashFunction);
  std::optional<std::string> der = DerFromPem(pemCertificate);
  if (!type || !der) return false;
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(g_checksum_new(*type), &g_checksum_free);
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(der->data()),
                    static_cast<gssize>(der->size()));
  // 64 bytes hold the longest digest, SHA-512's; the call below lowers `digestLength` to the real
  // size, 20 for SHA-1.
  guint8 digest[64];
  gsize digestLength = sizeof(digest);
  g_checksum_get_digest(checksum.get(), digest, &digestLength);
  std::string expected;
  // Two digits per byte keep the leading zero: bytes 7 and 9 become "07:09".
  for (gsize i = 0; i < digestLength; ++i) expected += fmt::format("{}{:02X}", i == 0 ? "" : ":", digest[i]);
  // Ignoring case accepts hex digits written either way.
  return strcasecmp(expected.c_str(), fingerprint.value.c_str()) == 0;
}

}  // namespace Tamsel::Whip
