// The fuzz targets' seeds, read as their targets read them (FuzzInputs.h): each seed gives its
// target what its name says and reaches the path it was written for, so that fuzzing starts
// there. Every seed in Corpus/ is described here; a seed without a description fails the check.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "02-Frame/VideoFrameBuffer.h"
#include "02-Frame/VideoFrameBufferFuncs-Avid.h"
#include "04-Monitors/VideoMonitorWindowGeometry.h"
#include "05-Base3/StreamKeyHelpers.h"
#include "06-Common/StreamDestination.h"
#include "06-Common/WebServerDocuments.h"
#include "FuzzInputs.h"
#include "Settings/Config.h"
#include "Settings/JsonText.h"
#include "StreamService/StreamUrlFetcher.h"

namespace Tamsel::Fuzz {
namespace {

namespace fs = std::filesystem;

// Opens the seed in binary so that NUL bytes and line ends reach the reader unchanged. A missing
// file marks the test as failed but does not stop it: the caller then goes on with an empty
// string.
std::string ReadSeed(const std::string& target, const std::string& seed) {
  std::ifstream file(fs::path(TAMSEL_FUZZ_CORPUS_DIR) / target / seed, std::ios::binary);
  EXPECT_TRUE(file) << target << "/" << seed << " is missing";
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The pointer is into `seed` itself, so the string must outlive its use and stay unchanged; the
// tests keep it in a named local for that reason.
const uint8_t* Bytes(const std::string& seed) { return reinterpret_cast<const uint8_t*>(seed.data()); }

// Every seed of `target` has a description among `described`, and every description a seed.
void ExpectEverySeedDescribed(const std::string& target, const std::set<std::string>& described) {
  // Sets make the comparison independent of the order in which the directory is listed. Names are
  // compared without their path, and a subdirectory would count as a seed too, since its entry is
  // listed like a file's.
  std::set<std::string> seeds;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(TAMSEL_FUZZ_CORPUS_DIR) / target)) {
    seeds.insert(entry.path().filename().string());
  }
  EXPECT_EQ(seeds, described) << "the seeds of " << target;
}

// A template because each test declares its own local `Case`; all it asks of the type is a `seed`
// member. A seed listed twice collapses into one name, so a duplicate row goes unnoticed here.
template <typename Case>
std::set<std::string> SeedNames(const std::vector<Case>& cases) {
  std::set<std::string> names;
  for (const Case& c : cases) names.insert(c.seed);
  return names;
}

TEST(FuzzSeedsTest, ServiceReplySeedsAreWholeRepliesWithTheirFlags) {
  struct Case {
    std::string seed;
    bool tenBit;
    int latencyMs;
    std::optional<std::string> urlQ;  // the URL the reply gives; none: refused
  };
  // The latency, read in milliseconds, shows up in the SRT URLs a thousand times larger: 2500
  // gives latency=2500000, and the default 120 gives latency=120000. The RTMP and WHIP rows carry
  // no latency in their URL.
  const std::vector<Case> cases = {
      {"rejected.bin", false, 120, std::nullopt},
      {"srt.bin", false, 120, "srt://live.example.test:9000?streamid=abc&latency=120000"},
      {"srt-latency-2500.bin", false, 2500, "srt://live.example.test:9000?streamid=abc&latency=2500000"},
      {"ten-bit.bin", true, 120, "rtmp://live.example.test:1935/app/key"},
      {"whip-loopback.bin", false, 120, "http://127.0.0.1:8889/whip"},
      {"nul-after-reply.bin", false, 120, std::nullopt},
  };
  ExpectEverySeedDescribed("service-reply", SeedNames(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::string seed = ReadSeed("service-reply", c.seed);
    const ServiceReplyInput input = ReadServiceReplyInput(Bytes(seed), seed.size());
    EXPECT_EQ(input.tenBit, c.tenBit);
    EXPECT_EQ(input.latencyMs, c.latencyMs);
    // Up to a NUL byte, which only a seed of a damaged reply holds.
    const std::string json = input.reply.substr(0, input.reply.find('\0'));
    // Refused rows must hold valid JSON as well, so that "rejected.bin" is refused for what it
    // says and not for its syntax. For the NUL row this shows that the part before the NUL is
    // valid by itself.
    EXPECT_TRUE(nlohmann::json::accept(json)) << "the reply is not JSON: " << json;
    // Takes the whole reply, not the shortened `json`: the NUL and what follows it must be there
    // for "nul-after-reply.bin" to be refused.
    const StreamUrlFetcher::Result result =
        StreamUrlFetcher::MakeResultFromReply(input.reply, input.latencyMs, input.tenBit);
    EXPECT_EQ(result.ok, c.urlQ.has_value());
    // A disagreement about `ok` is already reported above; the URLs are compared when both sides
    // have one. A ten-bit request has its URL in a field of its own.
    if (result.ok && c.urlQ) {
      EXPECT_EQ(c.tenBit ? result.tenBitStreamUrlQ : result.streamUrlQ, c.urlQ);
    }
  }
}

// The body read as an SDP answer: it parses and offers media with a fingerprint.
bool IsSdpAnswer(const std::string& body) {
  // The message is allocated here and owned by this function, so the result is worked out first
  // and the message freed on the single way out, whether or not parsing succeeded.
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  const bool parsed =
      gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(body.data()), body.size(), sdp) == GST_SDP_OK;
  // The attribute lookup is on the message, that is, the session level: a fingerprint given only
  // inside a media section does not count.
  const bool answer = parsed && gst_sdp_message_medias_len(sdp) > 0 &&
                      gst_sdp_message_get_attribute_val(sdp, "fingerprint") != nullptr;
  gst_sdp_message_free(sdp);
  return answer;
}

TEST(FuzzSeedsTest, WhipAnswerSeedsHoldTheirStatusLocationAndBody) {
  enum class Body { Empty, SdpAnswer };
  struct Case {
    std::string seed;
    size_t endpointIndex;  // kWhipAnswerEndpoints
    long status;
    std::optional<std::string> locationQ;
    Body body;
  };
  // The status 403 takes the reader's second path: the 201 flag is off and two more bytes give 100
  // plus their value modulo 500, so 303 there yields 403.
  const std::vector<Case> cases = {
      {"absolute.bin", 0, 201, "https://whip.example.test/resource/abc", Body::SdpAnswer},
      {"relative.bin", 0, 201, "/whip/resource/1", Body::SdpAnswer},
      {"loopback.bin", 1, 201, "http://127.0.0.1:8889/res/1", Body::SdpAnswer},
      {"empty-body.bin", 0, 201, "https://whip.example.test/resource/abc", Body::Empty},
      {"refused.bin", 0, 403, std::nullopt, Body::Empty},
  };
  ExpectEverySeedDescribed("whip-answer", SeedNames(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::string seed = ReadSeed("whip-answer", c.seed);
    // The text of the Location is read from the front even when the flag says that none came, and
    // the body starts after its closing backslash pair. A seed without that pair would lose up to
    // 512 bytes of its body to the location.
    const WhipAnswerInput input = ReadWhipAnswerInput(Bytes(seed), seed.size());
    EXPECT_EQ(input.endpointIndex, c.endpointIndex);
    EXPECT_EQ(input.status, c.status);
    EXPECT_EQ(input.hasLocation, c.locationQ.has_value());
    if (c.locationQ) {
      EXPECT_EQ(input.location, *c.locationQ);
    }
    if (c.body == Body::Empty) {
      EXPECT_EQ(input.body, "");
    } else {
      EXPECT_TRUE(IsSdpAnswer(input.body)) << input.body;
    }
  }
}

TEST(FuzzSeedsTest, PictureConversionSeedsHaveTheirFormatAndSize) {
  struct Case {
    std::string seed;
    SupportedVideoFormat format;
    int width;
    int height;
    bool converted;  // false: refused, too large for the scaler
  };
  // "wide" sits on two limits at once: 32768 is the widest side the target lets conversion refuse
  // nothing at, and 32768 x 64 is exactly the 2097152 pixels allowed, so 64 is the tallest height
  // the reader can give at that width. "too-wide" has few pixels, 80000, and is refused for its
  // width alone.
  const std::vector<Case> cases = {
      {"bgra-720x576", SupportedVideoFormat::BGRA, 720, 576, true},
      {"uyvy601-odd", SupportedVideoFormat::CbYCrY_601, 7, 33, true},
      {"uyvy709-1280x720", SupportedVideoFormat::CbYCrY_709, 1280, 720, true},
      {"wide", SupportedVideoFormat::CbYCrY_709, 32768, 64, true},
      {"too-wide", SupportedVideoFormat::BGRA, 40000, 2, false},
  };
  ExpectEverySeedDescribed("picture-conversion", SeedNames(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::string seed = ReadSeed("picture-conversion", c.seed);
    const PictureConversionInput input = ReadPictureConversionInput(Bytes(seed), seed.size());
    EXPECT_EQ(input.format, static_cast<int>(c.format));
    EXPECT_EQ(input.width, c.width);
    EXPECT_EQ(input.height, c.height);
    // With an empty pattern the target would fill the picture with its own count from 0, and the
    // seed would not decide the pixels.
    EXPECT_FALSE(input.pattern.empty());
    // BGRA takes four bytes a pixel, both CbYCrY formats two: 7 x 33 needs 462 bytes. Too small a
    // buffer here would let the conversion read past its end.
    const size_t bytesPerPixel = c.format == SupportedVideoFormat::BGRA ? 4 : 2;
    std::vector<uint8_t> pixels(size_t(input.width) * size_t(input.height) * bytesPerPixel, 0x80);
    VideoFrameBuffer output;
    output.Set2(static_cast<size_t>(kOutputByteCount), kOutputVideoSize);
    EXPECT_EQ(FillVideoFrameBuffer_From_HostPixels(c.format, pixels.data(), {input.width, input.height}, output),
              c.converted);
  }
}

TEST(FuzzSeedsTest, FrameTextSeedsHoldTheirTextAndAScreen) {
  struct Case {
    std::string seed;
    std::string text;
    bool parses;
    bool firstAppearance;
  };
  // Fractions and blanks are accepted, while numbers that are not finite or lie far outside the
  // 16-bit range make the whole text refused.
  const std::vector<Case> cases = {
      {"plain.txt", "{{10,20},{640,360}}", true, false},
      {"blanks-and-decimals.txt", "{{ -100.5 , 20 }, { 1920 , 1080.49 }}", true, true},
      {"out-of-range.txt", "{{1e9,nan},{inf,-0}}", false, false},
  };
  ExpectEverySeedDescribed("frame-text", SeedNames(cases));
  // Each places its window of 960x540 on a 1920x1080 screen whose top 25 rows a panel takes.
  const ScreenRect window{0, 0, 960, 540};
  const ScreenRect screen{0, 0, 1920, 1080};
  // The visible area ends at the screen's bottom edge: 25 + 1055 = 1080.
  const ScreenRect visible{0, 25, 1920, 1055};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::string seed = ReadSeed("frame-text", c.seed);
    // The last 25 bytes are the flag and twelve two-byte numbers; what precedes them is the text.
    // A newline appended by an editor would therefore shift each number and lengthen the text. A
    // coordinate is stored as its distance from -32768, so 0 is the raw value 32768.
    const FrameTextInput input = ReadFrameTextInput(Bytes(seed), seed.size());
    EXPECT_EQ(input.text, c.text);
    EXPECT_EQ(ParseWindowFrameTextQ(input.text).has_value(), c.parses);
    EXPECT_EQ(input.firstAppearance, c.firstAppearance);
    EXPECT_EQ(input.window, window);
    EXPECT_EQ(input.screen, screen);
    EXPECT_EQ(input.visible, visible);
  }
}

// The text targets take the whole seed as their input.

TEST(FuzzSeedsTest, StreamDestinationSeedsAreTheEntriesTheirNamesSay) {
  using StreamerNs::PipelineBuildError;
  struct Case {
    std::string seed;
    bool onServiceDomain;                        // a URL, its scheme optional, on the service's domain
    std::optional<StreamKeyProtocol> protocolQ;  // none: no scheme
    bool accepted;                               // by the check of the protocol's destinations
  };
  // "rtmps" shares the RTMP protocol and its check. The refused rows with a scheme are still
  // recognised by protocol and domain, so their refusal comes from the destination check.
  const std::vector<Case> cases = {
      {"plain-key.txt", false, std::nullopt, false},
      {"no-scheme.txt", true, std::nullopt, false},
      {"srt.txt", true, StreamKeyProtocol::Srt, true},
      {"srt-passphrase.txt", true, StreamKeyProtocol::Srt, true},
      {"srt-passphrase-not-utf8.txt", true, StreamKeyProtocol::Srt, false},
      {"rtmp.txt", true, StreamKeyProtocol::Rtmp, true},
      {"rtmps.txt", true, StreamKeyProtocol::Rtmp, true},
      {"rtmp-bad-escape.txt", true, StreamKeyProtocol::Rtmp, false},
      {"whip.txt", true, StreamKeyProtocol::Whip, true},
      {"whip-loopback.txt", true, StreamKeyProtocol::Whip, true},
  };
  ExpectEverySeedDescribed("stream-destination", SeedNames(cases));
  // The elements' checks below may need GStreamer, so it is initialised before the loop; repeated
  // calls in one process do no harm.
  gst_init(nullptr, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::string entry = ReadSeed("stream-destination", c.seed);
    EXPECT_EQ(GetStreamKeyProtocolQ(entry), c.protocolQ);
    EXPECT_EQ(IsStreamKeyUrlLike(entry), c.onServiceDomain);
    // Without a scheme there is no protocol to choose a check by, so `accepted` is not looked at
    // for the first two rows.
    if (!c.protocolQ) continue;
    std::string error;
    // The checks report refusal in two ways: the SRT one returns an empty optional and a reason in
    // `error`, the RTMP and WHIP ones throw PipelineBuildError. Another exception type fails the
    // test.
    switch (*c.protocolQ) {
      case StreamKeyProtocol::Srt:
        EXPECT_EQ(StreamerNs::MakeSrtDestinationQ(entry, error).has_value(), c.accepted) << error;
        break;
      case StreamKeyProtocol::Rtmp:
        if (c.accepted) {
          EXPECT_NO_THROW(StreamerNs::CheckRtmpLocation(entry));
        } else {
          EXPECT_THROW(StreamerNs::CheckRtmpLocation(entry), PipelineBuildError);
        }
        break;
      case StreamKeyProtocol::Whip:
        if (c.accepted) {
          EXPECT_NO_THROW(StreamerNs::CheckWhipEndpoint(entry));
        } else {
          EXPECT_THROW(StreamerNs::CheckWhipEndpoint(entry), PipelineBuildError);
        }
        break;
    }
  }
}

// How a JSON text turns into a record: not at all (not JSON, or not an object, or a known key of
// the wrong type), into the defaults, or into a record of its own.
enum class Reading { Refused, Defaults, OwnRecord };

// Both steps can refuse: parsing the text, then building a record over the defaults. A text that
// merely spells out default values counts as Defaults, because the finished records are compared,
// not the keys named.
Reading ReadRecord(const std::string& text) {
  const std::optional<nlohmann::json> valueQ = ParseStrictJsonTextQ(text);
  if (!valueQ) return Reading::Refused;
  const std::optional<Config> configQ = MakeConfigFromJsonObjectQ(*valueQ, MakeDefaultConfig());
  if (!configQ) return Reading::Refused;
  return *configQ == MakeDefaultConfig() ? Reading::Defaults : Reading::OwnRecord;
}

TEST(FuzzSeedsTest, SettingsFileSeedsAreReadAsTheirNamesSay) {
  struct Case {
    std::string seed;
    bool isJsonObject;
    Reading reading;
  };
  // "wrong-type.json" is an object and fails when the record is built; the last two already fail
  // as text. The two expectations together tell these cases apart.
  const std::vector<Case> cases = {
      {"defaults.json", true, Reading::Defaults},
      {"extremes.json", true, Reading::OwnRecord},
      {"odd-values.json", true, Reading::OwnRecord},
      {"wrong-type.json", true, Reading::Refused},
      {"number-too-large.json", false, Reading::Refused},
      {"nul-after-object.json", false, Reading::Refused},
  };
  ExpectEverySeedDescribed("settings-reader", SeedNames(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::string text = ReadSeed("settings-reader", c.seed);
    // A text that does not parse becomes a JSON null here, which is no object, so it needs no
    // branch of its own.
    EXPECT_EQ(ParseStrictJsonTextQ(text).value_or(nullptr).is_object(), c.isJsonObject) << text;
    EXPECT_EQ(ReadRecord(text), c.reading);
  }
  // The defaults as the plug-in writes them.
  EXPECT_EQ(ReadSeed("settings-reader", "defaults.json"), MakeConfigFileText(MakeDefaultConfig()));
}

TEST(FuzzSeedsTest, SettingsBodySeedsAreReadAsTheirNamesSay) {
  struct Case {
    std::string seed;
    bool parses;
    Reading reading;
  };
  // "array.json" parses as a body but is refused as a record, so being an object is not asked for
  // until the second step.
  const std::vector<Case> cases = {
      {"array.json", true, Reading::Refused},
      {"extremes.json", true, Reading::OwnRecord},
      {"nul-after-object.json", false, Reading::Refused},
      {"one-key.json", true, Reading::OwnRecord},
      {"several-keys.json", true, Reading::OwnRecord},
  };
  ExpectEverySeedDescribed("set-config-body", SeedNames(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::string body = ReadSeed("set-config-body", c.seed);
    EXPECT_EQ(ParseSetConfigBodyQ(body).has_value(), c.parses) << body;
    // Reads the body over the defaults, whereas the target lays it over settings that differ from
    // them. OwnRecord thus means that the body sets at least one field to something other than its
    // default.
    EXPECT_EQ(ReadRecord(body), c.reading);
  }
}

}  // namespace
}  // namespace Tamsel::Fuzz
