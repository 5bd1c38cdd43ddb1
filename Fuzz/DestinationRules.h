// The rules that every stream destination must keep, whoever supplied it, judged by what the real
// elements and the WHIP client make of it. Shared by the fuzz targets for stream keys and for the
// stream-key service's reply.
#pragma once

#include <string_view>

namespace Tamsel::Fuzz {

// Where a destination comes from.
enum class DestinationSource {
  UserEntry,       // typed by the user: only a URL on the service's domain is used as it stands
  ServiceReply,    // the stream-key service's answer: used as it stands
};

// Runs `url` through the checks its source goes through and, when they accept it, aborts unless
// the sink it reaches aims where the checks saw: an SRT caller at the host and port checked that
// holds every parameter given, the URL's stream id and passphrase among them, an RTMP sink at the
// port written, a WHIP client over https or to this machine only; and for a user's
// entry, a host on the service's domain. Needs an initialised GStreamer.
void CheckDestinationRules(std::string_view url, DestinationSource source);

// Whether a connection to `host` (as a URL writes it: an IPv6 address in brackets) ends on this
// machine: loopback and unspecified addresses in every form, and "localhost" with its subdomains,
// which libcurl resolves to loopback itself.
bool IsThisMachineHost(std::string_view host);

}  // namespace Tamsel::Fuzz
