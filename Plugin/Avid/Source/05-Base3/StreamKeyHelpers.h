// Rules for what the user enters as stream key: the transport a stream URL asks for, and whether
// the text is already a URL on the streaming service's own domain (any other destination is
// refused). Pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace Tamsel {

enum class StreamKeyProtocol : int {
  Rtmp = 0,  // rtmp and rtmps; also the fallback
  Srt = 1,   // srt
  Whip = 2,  // http and https: a WHIP endpoint
};

// The protocol of the URL's scheme (the text before the first "://", compared without regard to
// ASCII case); none without a scheme or for any other scheme. The text ends at its first NUL.
std::optional<StreamKeyProtocol> GetStreamKeyProtocolQ(std::string_view url);

// GetStreamKeyProtocolQ, or Rtmp when it gives none.
StreamKeyProtocol GetStreamKeyProtocolX(std::string_view url);

// Whether `streamKey` is a URL (the scheme is optional) whose host is the service domain or one of
// its subdomains, exactly as written (case-sensitive).
bool IsStreamKeyUrlLike(std::string_view streamKey);

}  // namespace Tamsel
