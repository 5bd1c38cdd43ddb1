// Where a stream may go: the transport that a stream URL's scheme asks for, the URI that srtsink
// is given for an SRT URL, and the WHIP endpoints that may be called. A stream URL comes from the
// user or from the stream-key service's reply; each rule refuses a URL before any element sees it.
// Errors say why and never hold the URL, which carries the stream key.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "05-Base3/StreamKeyHelpers.h"

namespace Tamsel::StreamerNs {

// A destination that the pipeline refuses to send to.
class PipelineBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The transport for `url` by its scheme (srt, rtmp, rtmps, http or https, in any letter case).
// Any other scheme, or none, throws PipelineBuildError.
StreamKeyProtocol CheckDestinationProtocol(std::string_view url);

// What srtsink makes of an SRT URL.
struct SrtDestination {
  // The text for srtsink's "uri": the URL with its scheme in lowercase, its parameters decoded
  // and written again in their order, and "enforcedencryption=false" unless it has a passphrase.
  std::string sinkUri;
  // The host and port that srtsink calls; an IPv6 address without its brackets.
  std::string host;
  unsigned port = 0;
};

// Reads an SRT URL as srtsink will read it, with GStreamer's own URI parser, and accepts only a
// caller aimed at the host and port that the URL names: "srt://host:port", optionally followed by
// "?name=value&…". The host is a name (letters, digits, "-", "_", ".") or an IP address; the port
// is 1 to 65535. Refused, with the reason in `error`: other schemes; blanks and control characters;
// a "%" that is not an escape of a character; user info, a path or a fragment; a parameter
// without a name or a value, named twice, or whose decoded name or value is not UTF-8 (srtsink
// would drop it); "mode" other than caller, "localaddress",
// "localport" and "adapter" (compared after decoding, in any letter case). The returned sinkUri,
// read again by GStreamer's parser, gives exactly the host, port and parameters that were checked.
// Needs an initialised GStreamer; keeps no state, callable from any thread.
std::optional<SrtDestination> MakeSrtDestinationQ(std::string_view url, std::string& error);

// MakeSrtDestinationQ's sinkUri; a refused URL throws PipelineBuildError with the reason.
std::string MakeSrtSinkUri(std::string_view url);

// MakeSrtSinkUri with the host name resolved here, an IPv4 address first. srtsink resolves a name
// itself and calls only the first address GLib gives, which for "localhost" is the IPv6 loopback,
// while SRT listeners commonly bind IPv4 only. An address stays as written; a name that does not
// resolve is left to srtsink, which reports it. Blocks for the name lookup.
std::string MakeResolvedSrtSinkUri(std::string_view url);

// An RTMP URL's port, when it writes one, must be a decimal number from 1 to 65535: rtmp2sink would
// call its default port for a larger one and wrap one beyond 32 bits around to another. Every "%"
// must escape a character: GStreamer's parser crashes on some others. Throws PipelineBuildError
// otherwise.
void CheckRtmpLocation(std::string_view url);

// A WHIP endpoint must be https, or http to a loopback host (127.0.0.0/8, "localhost", "[::1]").
void CheckWhipEndpoint(std::string_view url);

}  // namespace Tamsel::StreamerNs
