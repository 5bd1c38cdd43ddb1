#include "06-Common/StreamDestination.h"

#include <gio/gio.h>
#include <gst/gst.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <vector>

#include "01-Base1/Check.h"

namespace Tamsel::StreamerNs {

namespace {

constexpr std::string_view kSrtScheme = "srt://";
constexpr const char* kSrtHostAndPortError = "The SRT address needs a host and a port (srt://host:port).";
constexpr const char* kSrtEscapeError = "The SRT address holds a \"%\" that is not an escape of a character.";

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

struct Authority {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;  // may be empty
};

// Splits "host[:port]" or "[v6][:port]". None when the text is malformed.
std::optional<Authority> SplitAuthority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  Authority result;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    result.host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      result.port = rest.substr(1);
    }
    return result;
  }
  size_t colon = authority.find(':');
  result.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) result.port = authority.substr(colon + 1);
  return result;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualsIgnoringAsciiCase(host, "localhost") || host == "::1") return true;
  // A dotted IPv4 address in 127.0.0.0/8.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    unsigned value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || value > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// --- SRT ------------------------------------------------------------------------------------------

struct GstUriDeleter {
  void operator()(GstUri* uri) const { gst_uri_unref(uri); }
};
using GstUriUp = std::unique_ptr<GstUri, GstUriDeleter>;

struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
using GStringUp = std::unique_ptr<gchar, GFreeDeleter>;

struct SrtParameter {
  std::string name;
  std::string value;
};

// Blanks and control characters (NUL included): GStreamer's parser skips some of them and keeps
// others, and srtsink takes the text only up to a NUL.
bool HasBlankOrControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

// Whether every "%" starts an escape of a character other than NUL. GLib's unescaping fails on
// anything else, and GStreamer's parser then keeps the part unread or, for a query name in the
// GStreamer of Debian 12, crashes (in srtsink and rtmp2sink alike).
bool HasOnlyCharacterEscapes(std::string_view text) {
  for (size_t percent = text.find('%'); percent != std::string_view::npos;
       percent = text.find('%', percent + 1)) {
    if (percent + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[percent + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[percent + 2])) ||
        text.substr(percent + 1, 2) == "00") {
      return false;
    }
  }
  return true;
}

// A host name of letters, digits, "-", "_" and ".", or an IP address.
bool IsNameOrAddress(const std::string& host) {
  if (host.empty()) return false;
  if (g_hostname_is_ip_address(host.c_str())) return true;
  return std::ranges::all_of(host, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// "host:port" as a URL writes it, an IPv6 address in brackets.
std::string MakeAuthorityText(const std::string& host, unsigned port) {
  std::string text = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return text + ":" + std::to_string(port);
}

// The query's parameters in their order, decoded as GStreamer decodes them: split at "&", the
// name ends at the first "=". None, with `error`, for a parameter without a name or a value, or
// one whose name or value does not decode to UTF-8 text.
std::optional<std::vector<SrtParameter>> DecodeParameters(std::string_view query, std::string& error) {
  std::vector<SrtParameter> parameters;
  if (query.empty()) return parameters;
  for (size_t start = 0; start <= query.size();) {
    size_t end = std::min(query.find('&', start), query.size());
    std::string_view part = query.substr(start, end - start);
    size_t equals = part.find('=');
    if (equals == 0 || equals == std::string_view::npos) {
      error = "The SRT address has a parameter without a name or a value.";
      return std::nullopt;
    }
    GStringUp name(g_uri_unescape_segment(part.data(), part.data() + equals, nullptr));
    GStringUp value(g_uri_unescape_segment(part.data() + equals + 1, part.data() + part.size(), nullptr));
    if (!name || !value) {
      error = kSrtEscapeError;
      return std::nullopt;
    }
    // srtsink drops a text parameter that is not UTF-8 and goes on without it: a passphrase
    // dropped so would send the stream in the clear.
    if (!g_utf8_validate(name.get(), -1, nullptr) || !g_utf8_validate(value.get(), -1, nullptr)) {
      error = "The SRT address has a parameter whose name or value is not UTF-8 text.";
      return std::nullopt;
    }
    parameters.push_back({name.get(), value.get()});
    start = end + 1;
  }
  return parameters;
}

// Refuses what would make the sink listen, bind locally or read a parameter other than checked.
bool CheckSrtParameters(const std::vector<SrtParameter>& parameters, std::string& error) {
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    if (std::any_of(parameters.begin(), it, [&](const SrtParameter& p) { return p.name == it->name; })) {
      error = "The SRT address names a parameter twice.";
      return false;
    }
    if (EqualsIgnoringAsciiCase(it->name, "mode") && !EqualsIgnoringAsciiCase(it->value, "caller")) {
      error = "The SRT address asks to listen for callers; only caller mode is allowed.";
      return false;
    }
    if (EqualsIgnoringAsciiCase(it->name, "localaddress") || EqualsIgnoringAsciiCase(it->name, "localport") ||
        EqualsIgnoringAsciiCase(it->name, "adapter")) {
      error = "The SRT address names a local address or port; that is not allowed.";
      return false;
    }
  }
  return true;
}

// Unless the URL gives a passphrase, the sink is told not to insist on encryption, whatever the URL
// says about it.
void AddEncryptionParameterIfNeeded(std::vector<SrtParameter>& parameters) {
  auto has = [&](std::string_view name) {
    return std::ranges::find(parameters, name, &SrtParameter::name);
  };
  if (has("passphrase") != parameters.end()) return;
  if (auto it = has("enforcedencryption"); it != parameters.end()) {
    it->value = "false";
  } else {
    parameters.push_back({"enforcedencryption", "false"});
  }
}

std::string EscapeQueryText(const std::string& text, const char* allowedReserved) {
  GStringUp escaped(g_uri_escape_string(text.c_str(), allowedReserved, FALSE));
  return escaped.get();
}

std::string MakeQueryText(const std::vector<SrtParameter>& parameters) {
  // "&", "#" and "%" are escaped everywhere, "=" in names; the rest stays readable.
  std::string query;
  for (const SrtParameter& parameter : parameters) {
    if (!query.empty()) query += '&';
    query += EscapeQueryText(parameter.name, "!$'()*+,;:@/?");
    query += '=';
    query += EscapeQueryText(parameter.value, "!$'()*+,;:@/?=");
  }
  return query;
}

// Whether GStreamer reads `sinkUri` as exactly `destination` with `parameters`.
bool ReadsAsChecked(const SrtDestination& destination, const std::vector<SrtParameter>& parameters) {
  GstUriUp uri(gst_uri_from_string(destination.sinkUri.c_str()));
  if (!uri || !gst_uri_get_host(uri.get()) || gst_uri_get_host(uri.get()) != destination.host ||
      gst_uri_get_port(uri.get()) != destination.port) {
    return false;
  }
  GHashTable* table = gst_uri_get_query_table(uri.get());
  bool same = table && g_hash_table_size(table) == parameters.size() &&
              std::ranges::all_of(parameters, [&](const SrtParameter& parameter) {
                auto* value = static_cast<const gchar*>(g_hash_table_lookup(table, parameter.name.c_str()));
                return value && parameter.value == value;
              });
  if (table) g_hash_table_unref(table);
  return same;
}

}  // namespace

StreamKeyProtocol CheckDestinationProtocol(std::string_view url) {
  std::optional<StreamKeyProtocol> protocolQ = GetStreamKeyProtocolQ(url);
  if (!protocolQ) {
    throw PipelineBuildError(
        "The stream address must begin with srt://, rtmp://, rtmps://, http:// or https://.");
  }
  return *protocolQ;
}

std::optional<SrtDestination> MakeSrtDestinationQ(std::string_view url, std::string& error) {
  Check(gst_is_initialized());
  if (!StartsWithIgnoringAsciiCase(url, kSrtScheme)) {
    error = "The SRT address does not begin with srt://.";
    return std::nullopt;
  }
  if (HasBlankOrControlCharacter(url)) {
    error = "The SRT address holds blanks or control characters.";
    return std::nullopt;
  }
  if (!HasOnlyCharacterEscapes(url)) {
    error = kSrtEscapeError;
    return std::nullopt;
  }
  // srtsink takes only the scheme in lowercase and keeps its default destination otherwise.
  const std::string text = std::string(kSrtScheme) + std::string(url.substr(kSrtScheme.size()));
  const std::string_view rest = std::string_view(text).substr(kSrtScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  // The host and port as GStreamer reads them, and as the URL writes them: without user info,
  // escapes, a port beyond 65535 (GStreamer's would wrap) or leading zeros.
  GstUriUp uri(gst_uri_from_string(text.c_str()));
  if (!uri || !gst_uri_get_host(uri.get())) {
    error = kSrtHostAndPortError;
    return std::nullopt;
  }
  SrtDestination destination;
  destination.host = gst_uri_get_host(uri.get());
  destination.port = gst_uri_get_port(uri.get());
  if (!IsNameOrAddress(destination.host) || destination.port < 1 || destination.port > 65535 ||
      MakeAuthorityText(destination.host, destination.port) != authority) {
    error = kSrtHostAndPortError;
    return std::nullopt;
  }
  if ((authority.size() != rest.size() && rest[authority.size()] != '?') ||
      rest.find('#') != std::string_view::npos) {
    error = "The SRT address must not have a path or a fragment (srt://host:port?parameters).";
    return std::nullopt;
  }

  const std::string_view query = rest.substr(std::min(authority.size() + 1, rest.size()));
  std::optional<std::vector<SrtParameter>> parametersQ = DecodeParameters(query, error);
  if (!parametersQ || !CheckSrtParameters(*parametersQ, error)) return std::nullopt;
  AddEncryptionParameterIfNeeded(*parametersQ);
  destination.sinkUri = std::string(kSrtScheme) + std::string(authority) + "?" + MakeQueryText(*parametersQ);

  if (!ReadsAsChecked(destination, *parametersQ)) {
    error = "The SRT address cannot be read unambiguously.";
    return std::nullopt;
  }
  return destination;
}

std::string MakeSrtSinkUri(std::string_view url) {
  std::string error;
  std::optional<SrtDestination> destinationQ = MakeSrtDestinationQ(url, error);
  if (!destinationQ) throw PipelineBuildError(error);
  return std::move(destinationQ->sinkUri);
}

void CheckRtmpLocation(std::string_view url) {
  // The element reads the text up to its first NUL, as GStreamer's URI parser does: the authority
  // ends at "/", "?" or "#", and user info before an "@" is no part of the host and port.
  url = url.substr(0, url.find('\0'));
  // GStreamer's parser crashes the process on a query name it cannot unescape.
  if (!HasOnlyCharacterEscapes(url)) {
    throw PipelineBuildError("The RTMP address holds a \"%\" that is not an escape of a character.");
  }
  std::string_view rest = url.substr(std::min(url.find("://"), url.size()));
  if (rest.starts_with("://")) rest.remove_prefix(3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  authority.remove_prefix(std::min(authority.size(), authority.rfind('@') + 1));
  std::optional<Authority> parts = SplitAuthority(authority);
  if (!parts || parts->port.empty()) return;
  unsigned port = 0;
  auto [end, error] = std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), port);
  if (error != std::errc() || end != parts->port.data() + parts->port.size() || port < 1 || port > 65535) {
    throw PipelineBuildError("The RTMP address has a port that is not a number from 1 to 65535.");
  }
}

std::string MakeResolvedSrtSinkUri(std::string_view url) {
  std::string error;
  std::optional<SrtDestination> destinationQ = MakeSrtDestinationQ(url, error);
  if (!destinationQ) throw PipelineBuildError(error);
  if (g_hostname_is_ip_address(destinationQ->host.c_str())) return std::move(destinationQ->sinkUri);

  GResolver* resolver = g_resolver_get_default();
  GList* addresses = g_resolver_lookup_by_name(resolver, destinationQ->host.c_str(), nullptr, nullptr);
  g_object_unref(resolver);
  if (!addresses) return std::move(destinationQ->sinkUri);
  GInetAddress* chosen = G_INET_ADDRESS(addresses->data);
  for (GList* it = addresses; it; it = it->next) {
    if (g_inet_address_get_family(G_INET_ADDRESS(it->data)) == G_SOCKET_FAMILY_IPV4) {
      chosen = G_INET_ADDRESS(it->data);
      break;
    }
  }
  GStringUp text(g_inet_address_to_string(chosen));
  std::string host = g_inet_address_get_family(chosen) == G_SOCKET_FAMILY_IPV6
                         ? "[" + std::string(text.get()) + "]"
                         : std::string(text.get());
  g_resolver_free_addresses(addresses);

  const std::string& sinkUri = destinationQ->sinkUri;
  return std::string(kSrtScheme) + host + ":" + std::to_string(destinationQ->port) +
         sinkUri.substr(std::min(sinkUri.find('?'), sinkUri.size()));
}

void CheckWhipEndpoint(std::string_view url) {
  if (StartsWithIgnoringAsciiCase(url, "https://")) return;
  if (StartsWithIgnoringAsciiCase(url, "http://")) {
    std::string_view rest = url.substr(7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::optional<Authority> parts = SplitAuthority(authority);
    if (parts && IsLoopbackHost(parts->host)) return;
  }
  throw PipelineBuildError("The WHIP endpoint must use https.");
}

}  // namespace Tamsel::StreamerNs
