/*
 * Checks the rules for stream destinations with tables of URLs and with random SRT URLs, and holds
 * accepted URLs against what the real GStreamer sinks make of them. The SRT table and the random
 * test share one path: a URL goes through MakeSrtDestinationQ, and an accepted result goes to
 * ExpectSinkFollows, which aims a real srtsink at it and compares. These fixture tests are skipped
 * where srtsink is missing. The scheme, RTMP and WHIP rules are tested outside the fixture and so
 * run without it, with rtmp2sink consulted only where it is installed.
 */
#include "06-Common/StreamDestination.h"

#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Support/SinkTargets.h"

namespace Tamsel::StreamerNs {
namespace {

using Testing::SinkTarget;
using Testing::SrtSink;

// Base of the SRT tests: it initialises GStreamer for the suite, skips each test when there is no
// srtsink, and holds the comparison of a checked URL with a real sink.
class StreamDestinationTest : public ::testing::Test {
 protected:
  // Runs before googletest constructs the first fixture, so GStreamer is ready when _sink is built
  // and when MakeSrtDestinationQ calls GStreamer's URI parser.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test reaches _sink.Aim without an
    // element.
    if (!_sink.Exists()) GTEST_SKIP() << "no srtsink (gstreamer1.0-plugins-bad)";
  }

  // An accepted URL must leave a real sink a caller aimed at the host and port the check saw,
  // holding the URL's stream id and passphrase, or refusing unencrypted peers no more; and the
  // text it hands on must read as itself again.
  void ExpectSinkFollows(const std::string& url, const SrtDestination& destination) {
    SCOPED_TRACE(url);
    // The sink gets the rewritten text, as the pipeline would give it, while the expectations
    // below come from the check's result and from the original URL.
    const SinkTarget target = _sink.Aim(destination.sinkUri);
    EXPECT_TRUE(target.isCaller);
    EXPECT_FALSE(target.bindsLocally);
    EXPECT_EQ(target.host, destination.host);
    EXPECT_EQ(target.port, destination.port);
    // Host and port would still match if the sink had dropped a parameter, so it must also have
    // had nothing to warn about.
    EXPECT_THAT(target.warnings, ::testing::IsEmpty());
    // Read from the original URL rather than from sinkUri: a stream id lost or changed while the
    // parameters were decoded and written again would otherwise be missing on both sides and go
    // unnoticed.
    EXPECT_EQ(target.streamId, Testing::ReadUriParameterQ(url, "streamid"));
    const std::optional<std::string> passphrase = Testing::ReadUriParameterQ(url, "passphrase");
    // Two empty results compare equal, so this also fails when a passphrase appears that the URL
    // never had.
    EXPECT_EQ(Testing::ReadUriParameterQ(destination.sinkUri, "passphrase"), passphrase);
    if (!passphrase) {
      EXPECT_EQ(Testing::ReadUriParameterQ(destination.sinkUri, "enforcedencryption"), "false");
    }
    // The comparison with the sink shows only that both agree; a port that both misread alike
    // would pass it, so the range is checked separately.
    EXPECT_GE(destination.port, 1u);
    EXPECT_LE(destination.port, 65535u);
    std::string error;
    std::optional<SrtDestination> again = MakeSrtDestinationQ(destination.sinkUri, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->sinkUri, destination.sinkUri);
  }

  SrtSink _sink;
};

TEST_F(StreamDestinationTest, SrtUrlsAsTheSinkReadsThem) {
  struct Case {
    const char* url;
    const char* sinkUri;  // null: refused
  };
  // The expected texts are exact, including parameter order and escapes. For example
  // "%23%21a%2Bb%3D+c%C3%A9" decodes to "#!a+b=+c" and an accented e; written again, only "#" and
  // the two bytes of that letter are escaped, giving "%23!a+b=+c%C3%A9". A "+" stays a plus and
  // never becomes a blank. The name "passphrase" counts in lowercase only, so "PASSPHRASE" still
  // gets enforcedencryption=false, while "MODE" is matched in any letter case.
  const Case cases[] = {
      {"srt://127.0.0.1:9000?streamid=k&passphrase=0123456789",
       "srt://127.0.0.1:9000?streamid=k&passphrase=0123456789"},
      {"srt://127.0.0.1:9000?passphrase=0123456789&streamid=k",
       "srt://127.0.0.1:9000?passphrase=0123456789&streamid=k"},
      {"srt://127.0.0.1:9000?streamid=k&PASSPHRASE=0123456789",
       "srt://127.0.0.1:9000?streamid=k&PASSPHRASE=0123456789&enforcedencryption=false"},
      {"srt://127.0.0.1:9000?streamid=k", "srt://127.0.0.1:9000?streamid=k&enforcedencryption=false"},
      // Without a query the parameter starts one: "&" alone would make the sink listen on 0.0.0.0.
      {"srt://127.0.0.1:9000", "srt://127.0.0.1:9000?enforcedencryption=false"},
      {"srt://127.0.0.1:9000?", "srt://127.0.0.1:9000?enforcedencryption=false"},
      {"srt://127.0.0.1:9000?enforcedencryption=true", "srt://127.0.0.1:9000?enforcedencryption=false"},
      // srtsink takes the scheme only in lowercase and would call its default 127.0.0.1:7001.
      {"SRT://ingest.localhost:9000?mode=caller", "srt://ingest.localhost:9000?mode=caller&enforcedencryption=false"},
      {"Srt://localhost:9000", "srt://localhost:9000?enforcedencryption=false"},
      {"srt://[::1]:9000", "srt://[::1]:9000?enforcedencryption=false"},
      // Parameters are handed on decoded and escaped again where they need it.
      {"srt://localhost:9000?streamid=%23%21a%2Bb%3D+c%C3%A9&latency=120",
       "srt://localhost:9000?streamid=%23!a+b=+c%C3%A9&latency=120&enforcedencryption=false"},
      {"srt://localhost:9000?stream%69d=x", "srt://localhost:9000?streamid=x&enforcedencryption=false"},
      // Crashed GStreamer's query parsing.
      {"srt://h:1?%", nullptr},
      {"srt://localhost:9000?%", nullptr},
      {"srt://localhost:9000?streamid=%zz", nullptr},
      {"srt://localhost:9000?streamid=a%00b", nullptr},
      // A sink without a host listens on 0.0.0.0.
      {"srt:///:9", nullptr},
      {"srt://#:5", nullptr},
      {"srt://[127.0.0.1:1/]:9000", nullptr},
      {"srt://%:9", nullptr},
      {"srt://:9000", nullptr},
      // Listening or binding locally, also when the name is escaped or given twice.
      {"srt://127.0.0.1:9000?mode=listener", nullptr},
      {"srt://127.0.0.1:9000?streamid=k&MODE=rendezvous", nullptr},
      {"srt://localhost:9000?mod%65=listener", nullptr},
      {"srt://localhost:9000?mode=caller&mode=listener", nullptr},
      {"srt://127.0.0.1:9000?localport=7001", nullptr},
      {"srt://127.0.0.1:9000?localaddress=0.0.0.0", nullptr},
      {"srt://127.0.0.1:9000?loc%61laddress=0.0.0.0", nullptr},
      {"srt://127.0.0.1:9000?adapter=0.0.0.0", nullptr},
      // The host and port as written must be the ones the sink calls.
      {"srt://%41:9000", nullptr},
      {"srt://user@127.0.0.1:9000", nullptr},
      {"srt://localhost:4294967297", nullptr},
      {"srt://localhost:09000", nullptr},
      {"srt://127.0.0.1", nullptr},
      {"srt://127.0.0.1:0", nullptr},
      {"srt://127.0.0.1:70000", nullptr},
      {"srt://127.0.0.1:9000&enforcedencryption=false", nullptr},
      {"srt://127.0.0.1:9000/path", nullptr},
      {"srt://127.0.0.1:9000?streamid=a#b", nullptr},
      {"srt://127.0.0.1:9000?streamid", nullptr},
      {"srt://127.0.0.1:9000?streamid=k&", nullptr},
      {" srt://127.0.0.1:9000", nullptr},
      {"srt://127.0.0.1:9000?streamid=a b", nullptr},
      {"srt://loc\xc3\xa9:9000", nullptr},
      // srtsink drops a parameter that is not UTF-8 text and goes on without it: without its
      // passphrase the stream would go out in the clear.
      {"srt://h:9000?passphrase=%FF0123456789", nullptr},
      {"srt://127.0.0.1:9000?passphrase=0123456789\xff", nullptr},
      {"srt://127.0.0.1:9000?streamid=%C3", nullptr},
      {"srt://127.0.0.1:9000?streamid=%C0%AF", nullptr},
      {"srt://127.0.0.1:9000?streamid=%ED%A0%80", nullptr},
      {"srt://127.0.0.1:9000?%FFmode=listener", nullptr},
      {"srt://127.0.0.1:9000?streamid=\xc3\xa9&passphrase=%F0%9F%98%800123456789",
       "srt://127.0.0.1:9000?streamid=%C3%A9&passphrase=%F0%9F%98%800123456789"},
      {"rtmp://127.0.0.1:9000", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    std::optional<SrtDestination> destination = MakeSrtDestinationQ(c.url, error);
    if (!c.sinkUri) {
      // The message is evaluated only when the expectation fails, which is when destination holds
      // a value, so reading through it is valid here.
      EXPECT_FALSE(destination) << destination->sinkUri;
      EXPECT_FALSE(error.empty());
      // The throwing entry point must refuse the same URLs as the one that returns an error text.
      EXPECT_THROW(MakeSrtSinkUri(c.url), PipelineBuildError);
      continue;
    }
    // Fatal, unlike the other checks in this loop, because the lines below read through
    // destination.
    ASSERT_TRUE(destination) << error;
    EXPECT_EQ(destination->sinkUri, c.sinkUri);
    EXPECT_EQ(MakeSrtSinkUri(c.url), c.sinkUri);
    ExpectSinkFollows(c.url, *destination);
  }
}

// A URL-like text built from pieces that matter to URI parsers, each one a plain piece or, one time
// in four, a troublesome one; a third of the texts are then mutated byte by byte.
std::string MakeRandomSrtUrl(std::mt19937& random) {
  // The two lists steer the odds, not the verdict. Plain pieces can make a refused URL, such as
  // mode=7001 or a name drawn twice, and a troublesome name such as "m%6Fde" with the value
  // "caller" decodes to a plain mode=caller.
  struct Pieces {
    std::vector<std::string> plain;
    std::vector<std::string> troublesome;
  };
  static const Pieces kSchemes = {{"srt://", "SRT://", "Srt://"}, {"srt:/", " srt://", "srtx://", "srt:"}};
  static const Pieces kHosts = {
      {"localhost", "127.0.0.1", "[::1]", "ingest.localhost", "a-b_c.example", "0.0.0.0"},
      {"%41", "%", "", "#", "/", "[127.0.0.1:1/]", "h@localhost", "[::1", "::1", "l%6fcalhost", "\xc3\xa9",
       "[fe80::1%25lo]", "[127.0.0.1]"}};
  static const Pieces kPorts = {{":9000", ":1", ":65535", ":7001"},
                                {":0", ":65536", ":4294967297", ":09000", ":", "", ":x", ":9000/", ":9000/p",
                                 ":9000#f"}};
  // "x%3Dy" decodes to a name that holds "=". It must be escaped again in sinkUri, or the next
  // reading would split it into the name x and a value starting with y.
  static const Pieces kNames = {
      {"streamid", "latency", "passphrase", "pbkeylen", "enforcedencryption", "mode", "stream%69d", "x%3Dy"},
      {"mod%65", "MODE", "m%6Fde", "localaddress", "localport", "loc%61lport", "adapter", "%", "", "a%zz", "%00",
       "%FF"}};
  // "%2526" decodes once to the text "%26". Written out without escaping its "%", it would be read
  // as "&" the next time.
  static const Pieces kValues = {{"caller", "CALLER", "7001", "abc", "abc%20def", "%2526", "k?x", "\xc3\xa9", "%3D",
                                  "+", "1", ""},
                                 {"listener", "rendezvous", "0.0.0.0", "%", "%00", "a b", "x&y", "=", "#frag", "%FF",
                                  "%C3", "\xc3"}};
  // The NUL is appended as a character because a string built from a literal ends at the first
  // NUL.
  static const std::string kMutations = std::string("%:/?#&=@[]. \t\nABab09\xff") + '\0';

  // Gives 0 to count - 1. The count must be at least 1, since 0 - 1 would wrap around to the
  // largest size_t; hence no piece list may be empty.
  auto below = [&](size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); };
  auto pick = [&](const Pieces& pieces) {
    const std::vector<std::string>& from = below(4) == 0 ? pieces.troublesome : pieces.plain;
    return from[below(from.size())];
  };
  // Scheme, host and port are all plain in 27 of 64 URLs (three quarters, three times over), about
  // 42 percent, which leaves enough that can be accepted.
  std::string url = pick(kSchemes) + pick(kHosts) + pick(kPorts);
  const size_t parameterCount = below(4);
  for (size_t i = 0; i < parameterCount; ++i) {
    // One separator in eight is doubled, which puts an empty parameter between two others.
    url += i == 0 ? "?" : (below(8) == 0 ? "&&" : "&");
    url += pick(kNames);
    // One name in eight stays without "=" and a value.
    if (below(8) != 0) url += "=" + pick(kValues);
  }
  if (below(3) == 0) {
    for (size_t n = 1 + below(3); n > 0; --n) {
      // The position may equal the length, so an insertion can also append. Overwriting and
      // erasing need an existing character and do nothing at that position.
      const size_t position = below(url.size() + 1);
      const char mutation = kMutations[below(kMutations.size())];
      switch (below(3)) {
        case 0:
          url.insert(position, 1, mutation);
          break;
        case 1:
          if (position < url.size()) url[position] = mutation;
          break;
        default:
          if (position < url.size()) url.erase(position, 1);
          break;
      }
    }
  }
  return url;
}

TEST_F(StreamDestinationTest, EveryAcceptedRandomSrtUrlLeavesTheSinkACallerAimedWhereTheCheckSaw) {
  // More than a twentieth of these, 250 URLs, must be accepted, or the test fails for having
  // proved too little.
  constexpr int kCaseCount = 5000;
  const char* seedText = std::getenv("TAMSEL_TEST_SEED");
  // The fixed default makes ordinary runs repeatable; text without leading digits gives seed 0. A
  // seed gives the same URLs again only with the same standard library, because the way
  // uniform_int_distribution maps the generator's output is left to the implementation.
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 20u;
  // Every failure prints the seed, so the run can be repeated by setting the variable to it.
  SCOPED_TRACE("TAMSEL_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  int accepted = 0;
  for (int i = 0; i < kCaseCount; ++i) {
    const std::string url = MakeRandomSrtUrl(random);
    std::string error;
    // There is no expected verdict for a random URL. An accepted one is judged by the sink, a
    // refused one only has to come with a reason.
    if (std::optional<SrtDestination> destination = MakeSrtDestinationQ(url, error)) {
      ++accepted;
      ExpectSinkFollows(url, *destination);
    } else {
      EXPECT_FALSE(error.empty()) << url;
    }
    // Stops at the first bad URL, also when the failure came from within ExpectSinkFollows. The
    // count after the loop may then fail too, merely because the loop ended early.
    if (HasFailure()) break;
  }
  // The pieces must give enough accepted URLs to judge.
  EXPECT_GT(accepted, kCaseCount / 20);
}

// srtsink calls the first address of a name only, which for "localhost" is ::1 while SRT listeners
// commonly bind IPv4: the pipeline hands it the address, IPv4 first.
TEST_F(StreamDestinationTest, SrtHostNamesAreResolvedIpv4First) {
  struct Case {
    const char* url;
    const char* sinkUri;
  };
  // The only name looked up is "localhost", which the test machine must resolve to 127.0.0.1.
  // Addresses, "[::1]" included, must come back as written.
  const Case cases[] = {
      {"srt://localhost:9000", "srt://127.0.0.1:9000?enforcedencryption=false"},
      {"SRT://localhost:9000?streamid=k&passphrase=0123456789",
       "srt://127.0.0.1:9000?streamid=k&passphrase=0123456789"},
      {"srt://127.0.0.2:9000", "srt://127.0.0.2:9000?enforcedencryption=false"},
      {"srt://[::1]:9000", "srt://[::1]:9000?enforcedencryption=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MakeResolvedSrtSinkUri(c.url), c.sinkUri);
  }
  // Resolving must not bypass the rules: a refused URL throws here as well.
  EXPECT_THROW(MakeResolvedSrtSinkUri("srt://localhost:9000?mode=listener"), PipelineBuildError);
}

TEST(StreamDestinationRulesTest, UnknownSchemesAreRefused) {
  struct Case {
    const char* url;
    std::optional<StreamKeyProtocol> protocolQ;  // none: refused
  };
  // "rtmpx" shows that a scheme must match whole and not just begin like a known one. The plain
  // and TLS forms share a protocol, and whether http is acceptable for the host is left to
  // CheckWhipEndpoint.
  const Case cases[] = {
      {"srt://h:9000", StreamKeyProtocol::Srt},          {"SRT://h:9000", StreamKeyProtocol::Srt},
      {"rtmp://h/app/key", StreamKeyProtocol::Rtmp},     {"rtmps://h/app/key", StreamKeyProtocol::Rtmp},
      {"https://h/whip", StreamKeyProtocol::Whip},       {"HTTP://127.0.0.1/whip", StreamKeyProtocol::Whip},
      {"ftp://127.0.0.1/live", std::nullopt},            {"rtmpx://h/app", std::nullopt},
      {"file:///tmp/stream.ts", std::nullopt},           {"a stream key with blanks", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.protocolQ) {
      EXPECT_EQ(CheckDestinationProtocol(c.url), *c.protocolQ);
    } else {
      EXPECT_THROW(CheckDestinationProtocol(c.url), PipelineBuildError);
    }
  }
}

TEST(StreamDestinationRulesTest, RtmpAddressesAreOnlyWhatTheSinkReadsWhole) {
  // This suite has no set-up of its own and may run alone, so it initialises GStreamer itself; a
  // repeated call does nothing.
  gst_init(nullptr, nullptr);
  struct Case {
    const char* url;
    bool accepted;
  };
  // An empty port, as in "live.localhost:/app/key", counts as none written and leaves the sink at
  // its default.
  const Case cases[] = {
      {"rtmp://live.localhost/app/key", true},          {"rtmp://live.localhost:1936/app/key", true},
      {"rtmps://live.localhost:443/app/key", true},     {"rtmp://[::1]:1935/app/key", true},
      {"rtmp://live.localhost:/app/key", true},         {"rtmp://user:pw@live.localhost:1936/app/key", true},
      {"RTMP://live.localhost:65535/app/key", true},
      // rtmp2sink would keep its default port for these, or wrap them around to another.
      {"rtmp://live.localhost:65536/app/key", false},   {"rtmp://live.localhost:99999/app/key", false},
      {"rtmp://live.localhost:4294967297/app/key", false}, {"rtmp://live.localhost:0/app/key", false},
      {"rtmp://live.localhost:-1/app/key", false},      {"rtmp://live.localhost:0x10/app/key", false},
      {"rtmp://live.localhost:1e3/app/key", false},     {"rtmp://[::1]:70000/app/key", false},
      // GStreamer's URI parser crashes the process on a query name it cannot unescape.
      {"rtmp://live.localhost/app/key?x=%", false},     {"rtmp://live.localhost/app/key?lat%1=1", false},
      {"rtmp://live.localhost/app/k%zz", false},        {"rtmp://live.localhost/app/key?a=%00", false},
      {"rtmp://live.localhost/app/key%20x?a=%41", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (!c.accepted) {
      EXPECT_THROW(CheckRtmpLocation(c.url), PipelineBuildError);
      continue;
    }
    EXPECT_NO_THROW(CheckRtmpLocation(c.url));
    // The sink calls the port written, or its default when none is.
    if (Testing::SinkElement("rtmp2sink").Exists()) {
      const Testing::SinkTarget target = Testing::Rtmp2Sink::Aim(c.url);
      std::string_view url = c.url;
      std::string_view authority = url.substr(url.find("://") + 3);
      authority = authority.substr(0, authority.find('/'));
      const size_t colon = authority.rfind(':');
      const std::string_view port = colon == authority.npos || authority.back() == ']' ? "" : authority.substr(colon + 1);
      // The prefix is compared in lowercase only, so a case without a port has to write its scheme
      // in lowercase.
      const unsigned defaultPort = url.starts_with("rtmps") ? 443 : 1935;
      EXPECT_EQ(target.port, port.empty() ? defaultPort : std::stoul(std::string(port)));
    }
  }
}

TEST(StreamDestinationRulesTest, WhipEndpointRule) {
  for (const char* allowed : {"https://whip.example.test/e", "HTTPS://whip.example.test", "http://127.0.0.1:8080/whip",
                              "http://127.3.4.5/whip", "http://localhost:9000/whip", "http://[::1]:9000/w"}) {
    EXPECT_NO_THROW(CheckWhipEndpoint(allowed)) << allowed;
  }
  for (const char* refused : {"http://whip.example.test/e", "http://127.0.0.1.example.test/w",
                              "http://localhost.example.test/w", "http://127.0.0.1@example.test/w",
                              "http://1270.0.0.1/w", "ftp://127.0.0.1/w", ""}) {
    EXPECT_THROW(CheckWhipEndpoint(refused), PipelineBuildError) << refused;
  }
}

}  // namespace
}  // namespace Tamsel::StreamerNs
