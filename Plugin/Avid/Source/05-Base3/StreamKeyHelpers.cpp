#include "05-Base3/StreamKeyHelpers.h"

#include <algorithm>

#include "BuildSettings.h"

namespace Tamsel {
namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr std::size_t kMaxHostLength = 255;

std::string_view UpToFirstNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

bool EqualsIgnoringAsciiCase(std::string_view text, std::string_view lowerCase) {
  return std::ranges::equal(text, lowerCase, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// A scheme as URLs write it: a letter, then letters, digits, "+", "-" or ".".
bool IsValidScheme(std::string_view scheme) {
  if (scheme.empty() || !IsAsciiLetter(scheme.front())) return false;
  return std::ranges::all_of(scheme, [](char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// Letters, digits, "-", "_" and "." only. Anything else in a host ("%" escapes, non-ASCII bytes that
// a name lookup may map to "." or "/") could make a client connect to another host than the text
// appears to name.
bool IsPlainHostName(std::string_view host) {
  return std::ranges::all_of(host, [](char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '_' || c == '.';
  });
}

// Blanks, control characters (NUL included) and backslashes: URL parsers disagree on these, so a
// key that holds any of them is never taken as a URL.
bool HasAmbiguousCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '\\';
  });
}

bool IsUrlOnDomain(std::string_view streamKey, std::string_view serviceDomain) {
  // This also refuses a key that starts with NUL, whose text would otherwise be empty.
  if (streamKey.empty() || HasAmbiguousCharacter(streamKey)) return false;

  std::string_view rest = streamKey;
  if (std::size_t separator = rest.find(kSchemeSeparator); separator != std::string_view::npos) {
    if (!IsValidScheme(rest.substr(0, separator))) return false;
    rest.remove_prefix(separator + kSchemeSeparator.size());
  }

  // The authority ends at the path, the query or the fragment; user info ("name@host") in it would
  // move the real host behind the "@".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority.substr(0, authority.find(':'));

  if (host.empty() || host.size() > kMaxHostLength || !IsPlainHostName(host)) return false;
  if (host == serviceDomain) return true;
  return host.size() > serviceDomain.size() && host.ends_with(serviceDomain) &&
         host[host.size() - serviceDomain.size() - 1] == '.';
}

}  // namespace

std::optional<StreamKeyProtocol> GetStreamKeyProtocolQ(std::string_view url) {
  url = UpToFirstNul(url);
  std::size_t separator = url.find(kSchemeSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, separator);
  if (EqualsIgnoringAsciiCase(scheme, "srt")) return StreamKeyProtocol::Srt;
  if (EqualsIgnoringAsciiCase(scheme, "rtmp") || EqualsIgnoringAsciiCase(scheme, "rtmps")) {
    return StreamKeyProtocol::Rtmp;
  }
  if (EqualsIgnoringAsciiCase(scheme, "http") || EqualsIgnoringAsciiCase(scheme, "https")) {
    return StreamKeyProtocol::Whip;
  }
  return std::nullopt;
}

StreamKeyProtocol GetStreamKeyProtocolX(std::string_view url) {
  return GetStreamKeyProtocolQ(url).value_or(StreamKeyProtocol::Rtmp);
}

bool IsStreamKeyUrlLike(std::string_view streamKey) {
  return IsUrlOnDomain(streamKey, BuildSettings::kServiceDomain);
}

}  // namespace Tamsel
