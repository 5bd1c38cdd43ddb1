/*
 * Checks the SDP helpers against literal SDP texts and one fixed certificate. The fixture parses a
 * fresh four-section offer for each test that adds SSRC lines, so edits by one test don't reach
 * the next. The answer tests also count GLib criticals, because a rejected answer must not make
 * the parser complain. The fingerprint tests cover both halves of the check: which fingerprint
 * applies, and whether the certificate hashes to it.
 */
#include "06-Common/WhipSdp.h"

#include <gtest/gtest.h>

#include <string>

namespace Tamsel::Whip {
namespace {

// Three bundled video sections of one payload type (simulcast layers) and an audio section that
// already names its SSRC.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 video1 video2 audio3\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=sendonly\r\na=rtpmap:96 H264/90000\r\na=mid:video0\r\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=sendonly\r\na=rtpmap:96 H264/90000\r\na=mid:video1\r\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=sendonly\r\na=rtpmap:96 H264/90000\r\na=mid:video2\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 97\r\n"
    "a=sendonly\r\na=rtpmap:97 OPUS/48000/2\r\na=ssrc:44 cname:theirs\r\na=mid:audio3\r\n";

// Owns the parsed offer from SetUp to TearDown; tests edit it in place and must not free it.
struct SdpFixture : ::testing::Test {
  void SetUp() override {
    gst_sdp_message_new_from_text(kOffer, &sdp);
    ASSERT_NE(sdp, nullptr);
  }
  void TearDown() override { gst_sdp_message_free(sdp); }
  std::vector<std::string> SsrcValues(guint media) {
    std::vector<std::string> values;
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, media);
    // Walks the section's "ssrc" attributes by index until the lookup returns null, so a duplicate
    // line would show up as an extra value.
    for (guint i = 0; const char* value = gst_sdp_media_get_attribute_val_n(m, "ssrc", i); ++i)
      values.push_back(value);
    return values;
  }
  GstSDPMessage* sdp = nullptr;
};

TEST_F(SdpFixture, EverySectionWithoutSsrcGetsOne) {
  // Four SSRCs are offered but only three lines added: the audio section already names 44, so 99
  // is not used.
  EXPECT_EQ(AddMissingSsrcAttributes(*sdp, {11u, 22u, 33u, 99u}, "cn"), 3);
  EXPECT_EQ(SsrcValues(0), std::vector<std::string>{"11 cname:cn"});
  EXPECT_EQ(SsrcValues(1), std::vector<std::string>{"22 cname:cn"});
  EXPECT_EQ(SsrcValues(2), std::vector<std::string>{"33 cname:cn"});
  // A section that names its SSRC keeps what it has.
  EXPECT_EQ(SsrcValues(3), std::vector<std::string>{"44 cname:theirs"});
  // The serialised text shows that the new line lands at the end of its own section, after
  // "a=mid:video1". The text is a separate allocation, freed with g_free.
  gchar* text = gst_sdp_message_as_text(sdp);
  EXPECT_NE(std::string(text).find("m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\na=rtpmap:96 "
                                   "H264/90000\r\na=mid:video1\r\na=ssrc:22 cname:cn\r\n"),
            std::string::npos)
      << text;
  g_free(text);
}

TEST_F(SdpFixture, UnknownSsrcsAndMissingEntriesLeaveSectionsAlone) {
  // Covers both ways of having no SSRC: section 0 has an empty entry, while sections 2 and 3 lie
  // past the end of the two-entry list. Only section 1 gets a line.
  EXPECT_EQ(AddMissingSsrcAttributes(*sdp, {std::nullopt, 22u}, "cn"), 1);
  EXPECT_TRUE(SsrcValues(0).empty());
  EXPECT_EQ(SsrcValues(1), std::vector<std::string>{"22 cname:cn"});
  EXPECT_TRUE(SsrcValues(2).empty());
  // Applying it again adds nothing: the sections now name their SSRCs.
  EXPECT_EQ(AddMissingSsrcAttributes(*sdp, {std::nullopt, 22u}, "cn"), 0);
}

// A throw-away self-signed certificate and its fingerprints as a second tool computed them.
constexpr const char* kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfjCCASOgAwIBAgIUJnAE3vFYl8N45nV3nzTFX4gqEYcwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJd2hpcC10ZXN0MB4XDTI2MTIxNjEzNDIzMFoXDTM2MTIxMzEz\n"
    "NDIzMFowFDESMBAGA1UEAwwJd2hpcC10ZXN0MFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
    "AQcDQgAEIKW/T+dRaoIphgp5lnDMxN2+kr5f2zofgbgUGZZ3S860jMD6gL80garm\n"
    "NUNfa+/4fjG+zAv1874ChI2hY3C+h6NTMFEwHQYDVR0OBBYEFG50i64Zdk74U0MV\n"
    "XrhsGf+f/5n7MB8GA1UdIwQYMBaAFG50i64Zdk74U0MVXrhsGf+f/5n7MA8GA1Ud\n"
    "EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAPdXfoe6Jv6gHm1oDCNpB4Fn\n"
    "7vMDSo506QRQTj2YHz+0AiEA3YmedMkipGRpk0JcxQ/K96ya8dmLgAmYwqUr97wy\n"
    "K2s=\n"
    "-----END CERTIFICATE-----\n";
// 32 bytes as colon-separated hex, in the form CertificateMatches builds before comparing.
constexpr const char* kSha256 =
    "07:09:75:F1:4E:37:59:F6:FE:82:91:C0:95:4F:23:27:3B:39:AF:B9:A0:C5:CA:E6:B9:C2:A5:2A:F3:47:F0:35";

// Counts the GLib criticals (a library's complaint about its caller) logged while it lives.
class CriticalCount {
 public:
  // The default handler is global to the process and gets a pointer to `_count`, so the object
  // must stay in place while installed, and nested counters must end in reverse order.
  CriticalCount() { _previous = g_log_set_default_handler(&StaticHandle, &_count); }
  // GLib hands back only the previous function, not its user data, so null is passed with it.
  ~CriticalCount() { g_log_set_default_handler(_previous, nullptr); }
  int Count() const { return _count; }

 private:
  static void StaticHandle(const gchar*, GLogLevelFlags level, const gchar*, gpointer count) {
    // `level` is a set of flags that may carry others besides the critical one, hence the bit
    // test. Messages of other levels are swallowed.
    if (level & G_LOG_LEVEL_CRITICAL) ++*static_cast<int*>(count);
  }
  GLogFunc _previous = nullptr;
  int _count = 0;
};

// Each case gets its own CriticalCount, so a complaint is charged to the answer that caused it.
TEST(WhipAnswerTest, OnlyAnAnswerWithMediaIsTakenAndNoneUpsetsTheParser) {
  struct Case {
    const char* name;
    std::string answer;
    bool taken;
  };
  const Case cases[] = {
      {"a 201 without a body", "", false},
      {"no media section", "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", false},
      {"not SDP", "<html>Created</html>", false},
      {"one media section", "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CriticalCount criticals;
    GstSDPMessage* sdp = ParseAnswerQ(c.answer);
    // EXPECT rather than ASSERT lets the test go on after a mismatch, so an unexpected message is
    // still freed below.
    EXPECT_EQ(sdp != nullptr, c.taken);
    if (sdp != nullptr) gst_sdp_message_free(sdp);
    EXPECT_EQ(criticals.Count(), 0);
  }
}

// The near misses matter most here: a value differing only in its last byte (35 against 36), and a
// SHA-256 value labelled sha-1, where 20 computed bytes can't equal 32 given ones.
TEST(WhipFingerprintTest, TheCertificateMustHashToTheAnswersFingerprint) {
  const struct {
    const char* name;
    Fingerprint fingerprint;
    bool matches;
  } cases[] = {
      {"sha-256", {"sha-256", kSha256}, true},
      {"lower case",
       {"SHA-256",
        "07:09:75:f1:4e:37:59:f6:fe:82:91:c0:95:4f:23:27:3b:39:af:b9:a0:c5:ca:e6:b9:c2:a5:2a:f3:47:f0:35"},
       true},
      {"sha-1", {"sha-1", "A4:04:6C:8F:62:88:29:56:EE:2E:39:57:CF:23:D9:18:E4:0E:EC:5E"}, true},
      {"one byte off",
       {"sha-256",
        "07:09:75:F1:4E:37:59:F6:FE:82:91:C0:95:4F:23:27:3B:39:AF:B9:A0:C5:CA:E6:B9:C2:A5:2A:F3:47:F0:36"},
       false},
      {"another hash's value", {"sha-1", kSha256}, false},
      {"unknown hash", {"md5", kSha256}, false},
      {"empty", {"sha-256", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CertificateMatches(kCertificate, c.fingerprint), c.matches);
  }
  // Two unreadable certificates: the first has no markers at all, the second has both, but "!!"
  // decodes to zero bytes.
  EXPECT_FALSE(CertificateMatches("", {"sha-256", kSha256}));
  EXPECT_FALSE(CertificateMatches("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n",
                                  {"sha-256", kSha256}));
}

// Three messages walk through the order of lookup: both levels present, session only, then
// neither.
TEST(WhipFingerprintTest, TheMediaSectionsFingerprintComesBeforeTheSessions) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-1 AA:BB\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:sha-256 CC:DD\r\n",
      &sdp);
  std::optional<Fingerprint> found = FindFingerprint(*sdp);
  // ASSERT stops the test here, since the lines below dereference `found`.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hashFunction, "sha-256");
  EXPECT_EQ(found->value, "CC:DD");
  gst_sdp_message_free(sdp);

  gst_sdp_message_new_from_text("v=0\r\na=fingerprint:sha-1 AA:BB\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n",
                                &sdp);
  // value_or turns a missing fingerprint into an empty value, so a failed lookup is reported as a
  // mismatch instead of dereferencing an empty optional.
  EXPECT_EQ(FindFingerprint(*sdp).value_or(Fingerprint{}).value, "AA:BB");
  gst_sdp_message_free(sdp);
  gst_sdp_message_new_from_text("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", &sdp);
  EXPECT_FALSE(FindFingerprint(*sdp));
  gst_sdp_message_free(sdp);
}

}  // namespace
}  // namespace Tamsel::Whip
