#include "DestinationRules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "05-Base3/StreamKeyHelpers.h"
#include "06-Common/StreamDestination.h"
#include "06-Common/WhipHttp.h"
#include "BuildSettings.h"
#include "FuzzCheck.h"
#include "Support/SinkTargets.h"

namespace Tamsel::Fuzz {
namespace {

using StreamerNs::PipelineBuildError;

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return lower;
}

// A name is the same host with or without its final dot, in any letter case.
std::string NormaliseName(std::string_view host) {
  std::string name = ToLowerAscii(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool IsNameOnDomain(std::string_view host, std::string_view domain) {
  const std::string name = NormaliseName(host);
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

bool IsOnServiceDomain(std::string_view host) {
  return IsNameOnDomain(host, BuildSettings::kServiceDomain);
}

// The port that a URL's authority writes, as text ("" when none).
std::string_view WrittenPort(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (size_t close = authority.rfind(']'); close != std::string_view::npos) authority.remove_prefix(close + 1);
  size_t colon = authority.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
}

void CheckSrt(const std::string& url, DestinationSource source) {
  std::string error;
  std::optional<StreamerNs::SrtDestination> destination = StreamerNs::MakeSrtDestinationQ(url, error);
  if (!destination) {
    TAMSEL_FUZZ_RULE(!error.empty(), url);
    return;
  }
  static Testing::SrtSink sSink;
  if (!sSink.Exists()) return;
  const Testing::SinkTarget target = sSink.Aim(destination->sinkUri);
  TAMSEL_FUZZ_RULE(target.isCaller, url);
  TAMSEL_FUZZ_RULE(!target.bindsLocally, url);
  TAMSEL_FUZZ_RULE(target.host == destination->host, url);
  TAMSEL_FUZZ_RULE(target.port == destination->port, url);
  // The sink holds every parameter it was given, the URL's stream id and passphrase among them
  // (as GStreamer reads the URL); without a passphrase it does not insist on encryption.
  TAMSEL_FUZZ_RULE(target.warnings.empty(), url);
  TAMSEL_FUZZ_RULE(target.streamId == Testing::ReadUriParameterQ(url, "streamid"), url);
  const std::optional<std::string> passphrase = Testing::ReadUriParameterQ(url, "passphrase");
  TAMSEL_FUZZ_RULE(Testing::ReadUriParameterQ(destination->sinkUri, "passphrase") == passphrase, url);
  TAMSEL_FUZZ_RULE(passphrase || Testing::ReadUriParameterQ(destination->sinkUri, "enforcedencryption") == "false",
                   url);
  if (source == DestinationSource::UserEntry) TAMSEL_FUZZ_RULE(IsOnServiceDomain(target.host), url);
}

void CheckRtmp(const std::string& url, DestinationSource source) {
  try {
    StreamerNs::CheckRtmpLocation(url);
  } catch (const PipelineBuildError&) {
    return;
  }
  // The element gets the text up to its first NUL.
  const std::string location = url.c_str();
  const Testing::SinkTarget target = Testing::Rtmp2Sink::Aim(location);
  // A location the sink cannot read leaves it without a host: its start fails with an error.
  if (target.host.empty()) return;
  const std::string_view port = WrittenPort(location);
  if (!port.empty()) {
    unsigned written = 0;
    auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), written);
    const bool isNumber = failure == std::errc() && end == port.data() + port.size();
    TAMSEL_FUZZ_RULE(!isNumber || target.port == written, url);
  }
  if (source == DestinationSource::UserEntry) TAMSEL_FUZZ_RULE(IsOnServiceDomain(target.host), url);
}

void CheckWhip(const std::string& url, DestinationSource source) {
  try {
    StreamerNs::CheckWhipEndpoint(url);
  } catch (const PipelineBuildError&) {
    return;
  }
  std::string error;
  std::optional<Whip::EndpointUrl> endpoint = Whip::ParseEndpointUrl(url.c_str(), error);
  if (!endpoint) {
    TAMSEL_FUZZ_RULE(!error.empty(), url);
    return;
  }
  // Plain http carries the DTLS fingerprints in the clear: only to this machine.
  TAMSEL_FUZZ_RULE(endpoint->isHttps || IsThisMachineHost(endpoint->host), url);
  if (source == DestinationSource::UserEntry) TAMSEL_FUZZ_RULE(IsOnServiceDomain(endpoint->host), url);
}

}  // namespace

bool IsThisMachineHost(std::string_view host) {
  std::string literal(host);
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
    literal = literal.substr(0, literal.find('%'));
    in6_addr address6{};
    if (inet_pton(AF_INET6, literal.c_str(), &address6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&address6) || IN6_IS_ADDR_UNSPECIFIED(&address6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&address6) && (address6.s6_addr[12] == 127 || address6.s6_addr[12] == 0);
  }
  in_addr address4{};
  if (inet_pton(AF_INET, literal.c_str(), &address4) == 1) {
    const uint32_t first = ntohl(address4.s_addr) >> 24;
    return first == 127 || first == 0;
  }
  return IsNameOnDomain(literal, "localhost");
}

void CheckDestinationRules(std::string_view url, DestinationSource source) {
  // A user's entry is used as a URL only when it is one on the service's domain.
  if (source == DestinationSource::UserEntry && !(IsStreamKeyUrlLike(url) && GetStreamKeyProtocolQ(url))) {
    return;
  }
  StreamKeyProtocol protocol{};
  try {
    protocol = StreamerNs::CheckDestinationProtocol(url);
  } catch (const PipelineBuildError&) {
    return;
  }
  const std::string text(url);
  switch (protocol) {
    case StreamKeyProtocol::Srt:
      CheckSrt(text, source);
      break;
    case StreamKeyProtocol::Rtmp:
      CheckRtmp(text, source);
      break;
    case StreamKeyProtocol::Whip:
      CheckWhip(text, source);
      break;
  }
}

}  // namespace Tamsel::Fuzz
