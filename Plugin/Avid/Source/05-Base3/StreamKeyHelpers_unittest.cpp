#include "05-Base3/StreamKeyHelpers.h"

#include <gtest/gtest.h>

#include <string>

#include "BuildSettings.h"

namespace Tamsel {
namespace {

using namespace std::string_literals;

TEST(StreamKeyProtocolTest, SchemeChoosesTheTransport) {
  struct Case {
    std::string url;
    std::optional<StreamKeyProtocol> protocol;
  };
  const Case cases[] = {
      {"srt://host:9000?streamid=x", StreamKeyProtocol::Srt},
      {"SRT://host:9000", StreamKeyProtocol::Srt},
      {"rtmp://host/app/key", StreamKeyProtocol::Rtmp},
      {"rtmps://host/app/key", StreamKeyProtocol::Rtmp},
      {"http://host/whip", StreamKeyProtocol::Whip},
      {"HTTPS://host/whip", StreamKeyProtocol::Whip},
      {"ftp://host/file", std::nullopt},
      {"rtmpx://host/app", std::nullopt},
      {"host/app/key", std::nullopt},
      {"://host", std::nullopt},
      {"", std::nullopt},
      // The text ends at its first NUL.
      {"rtmp\0://host"s, std::nullopt},
      {"srt://host\0rtmp://x"s, StreamKeyProtocol::Srt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetStreamKeyProtocolQ(c.url), c.protocol) << c.url;
    EXPECT_EQ(GetStreamKeyProtocolX(c.url), c.protocol.value_or(StreamKeyProtocol::Rtmp)) << c.url;
  }
}

TEST(StreamKeyUrlTest, OnlyUrlsOnTheServiceDomainAreUrlLike) {
  const std::string domain(BuildSettings::kServiceDomain);
  std::string upperDomain = domain;
  for (char& c : upperDomain) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string longHost = std::string(256 - domain.size() - 1, 'a') + "." + domain;
  const std::string longestHost = std::string(255 - domain.size() - 1, 'a') + "." + domain;

  struct Case {
    std::string key;
    bool urlLike;
  };
  const Case cases[] = {
      {"https://" + domain + "/whip/endpoint", true},
      {domain, true},
      {"live." + domain + ":9000", true},
      {"srt://ingest." + domain + ":9000?streamid=abc", true},
      {"rtmp://a.b." + domain + "/app/key", true},
      {"https://" + domain + "?x", true},
      {"https://" + domain + "#x", true},
      {longestHost, true},
      {"https://evil" + domain + "/whip", false},
      {"https://" + upperDomain + "/whip", false},
      {longHost, false},
      {"/" + domain, false},
      {"https:///" + domain, false},
      {"", false},
      {"sk_0123456789abcdef", false},
      {"https://example.org/whip", false},
      // The host ends at "?" and "#", so the domain in a query or fragment does not count.
      {"https://evil.example?x." + domain + "/whip", false},
      {"srt://evil.example?streamid=a." + domain, false},
      {"https://evil.example#." + domain, false},
      // User info would put the real host after the "@".
      {"https://user@evil.example/x." + domain, false},
      {"https://x." + domain + "@evil.example/whip", false},
      {"https://x." + domain + ":secret@evil.example/whip", false},
      {"rtmp://" + domain + "@evil.example/app", false},
      // Backslashes, blanks and control characters are read differently by different parsers.
      {"https://evil.example\\." + domain, false},
      {"https://evil.example\\@x." + domain, false},
      {"https://evil.example ." + domain, false},
      {"https://" + domain + "/whip ", false},
      {"https://evil.example\t." + domain, false},
      {"https://" + domain + "\x7f", false},
      // A NUL cuts the text for C string consumers; a key holding one is never a URL.
      {"\0https://"s + domain, false},
      {"https://evil.example\0."s + domain, false},
      {"https://" + domain + "\0"s, false},
      // Escapes and other bytes in the host could be decoded into another host.
      {"https://evil.example%00." + domain, false},
      {"https://evil.example%2f." + domain, false},
      {"https://evil.example\xef\xbc\x8f." + domain, false},
      // A scheme is letters, digits, "+", "-" and "." only.
      {"evil.example/x://" + domain, false},
      {"svc+ssh://" + domain, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsStreamKeyUrlLike(c.key), c.urlLike) << '"' << c.key << '"';
  }
}

}  // namespace
}  // namespace Tamsel
