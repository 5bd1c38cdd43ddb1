/*
 * Runs the HTTP exchange of a publishing session on libcurl. An endpoint string goes through
 * ParseEndpointUrl, and PostOffer sends the offer to the EndpointUrl that comes out. A complete
 * reply passes to MakePostResult, which has ResolveResource check the Location, and DeleteResource
 * later takes the resource found there. Both requests start from MakeRequest, collect their reply
 * through AppendResponse and block the calling thread. Failures come back as values: nullopt, an
 * Outcome, or a status of 0.
 */
#include "06-Common/WhipHttp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace Tamsel::Whip {
namespace {

// An answer is a few kilobytes of SDP; anything far larger is not one and is not kept.
constexpr size_t kMaxResponseBytes = 1 << 20;

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
// Text that libcurl allocates must go back through curl_free, not delete or free.
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlUrlUp = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlEasyUp = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlListUp = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlStringUp = std::unique_ptr<char, CurlStringDeleter>;

// Runs before the first easy handle is made, because global set-up may not be thread-safe. Callers
// that arrive during it wait in call_once.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> GetUrlPart(CURLU* handle, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  // Owned before the copy is made, so the text is freed even if building the string throws.
  CurlStringUp owned(text);
  return std::string(text);
}

// Decides where plain http is allowed, so it accepts few spellings. libcurl reports an IPv6 host
// with its brackets, hence "[::1]". inet_pton takes nothing but four dotted numbers, so
// "127.0.0.1.example.com" does not pass as an address.
bool IsLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  if (host == "[::1]") return true;
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

// "localhost" and every name below it, in any letter case and with or without the final dot:
// libcurl resolves them to loopback itself, without asking DNS.
bool IsLocalhostName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (host.size() < kLocalhost.size()) return false;
  std::string_view tail = host.substr(host.size() - kLocalhost.size());
  bool isLocalhost = strncasecmp(tail.data(), kLocalhost.data(), kLocalhost.size()) == 0;
  // The character before the tail must be a dot: "evil.localhost" has one at index 4 and matches,
  // while "notlocalhost" has a "t" there and does not.
  return isLocalhost && (host.size() == kLocalhost.size() || host[host.size() - kLocalhost.size() - 1] == '.');
}

// Whether a connection to `host` ends on this machine: loopback, and the unspecified addresses
// (0.0.0.0/8, "::"), which reach it too, also in their IPv4-mapped IPv6 forms.
bool IsThisMachineHost(const std::string& host) {
  if (IsLoopbackHost(host) || IsLocalhostName(host)) return true;
  in_addr address4{};
  if (inet_pton(AF_INET, host.c_str(), &address4) == 1) return (ntohl(address4.s_addr) >> 24) == 0;
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  std::string literal = host.substr(1, host.size() - 2);
  literal = literal.substr(0, literal.find('%'));  // a zone id changes nothing
  in6_addr address6{};
  if (inet_pton(AF_INET6, literal.c_str(), &address6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&address6) || IN6_IS_ADDR_UNSPECIFIED(&address6)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&address6)) return false;
  uint8_t firstOctet = address6.s6_addr[12];
  return firstOctet == 127 || firstOctet == 0;
}

// libcurl calls this once per chunk, so the limit applies to the running total: with 1,048,000
// bytes held, 576 more still fit and 577 do not. Returning fewer bytes than were offered makes
// curl_easy_perform fail, which PostOffer reports as Unreachable and DeleteResource as 0.
size_t AppendResponse(char* data, size_t size, size_t count, void* userData) {
  auto* body = static_cast<std::string*>(userData);
  size_t bytes = size * count;
  if (body->size() + bytes > kMaxResponseBytes) return 0;  // aborts the transfer
  body->append(data, bytes);
  return bytes;
}

// Called by libcurl during the transfer, on the thread that runs it; any nonzero return aborts.
// The flag is atomic because another thread may raise it meanwhile.
int CheckCancel(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(userData);
  return cancel->load() ? 1 : 0;
}

// The settings both requests share.
CurlEasyUp MakeRequest(const EndpointUrl& target, int timeoutSeconds) {
  InitCurlOnce();
  CurlEasyUp curl(curl_easy_init());
  if (!curl) return curl;
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this libcurl may use signals to time out name lookups, which does not suit a process
  // with several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, including name lookup and connecting. A value of 0 would mean no
  // limit to libcurl.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutSeconds) * 1000L);
  // A proxy cannot reach this machine's loopback interface.
  if (target.isLoopback) curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  return curl;
}

}  // namespace

std::optional<EndpointUrl> ParseEndpointUrl(const std::string& url, std::string& error) {
  CurlUrlUp handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    error = "The WHIP endpoint is not a valid URL.";
    return std::nullopt;
  }
  std::optional<std::string> scheme = GetUrlPart(handle.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = GetUrlPart(handle.get(), CURLUPART_HOST);
  std::optional<std::string> normalised = GetUrlPart(handle.get(), CURLUPART_URL);
  if (!scheme || !host || host->empty() || !normalised) {
    error = "The WHIP endpoint is not a valid URL.";
    return std::nullopt;
  }
  // The order must follow the fields of EndpointUrl; the last two are both bool, so swapping them
  // would still compile.
  EndpointUrl endpoint{*normalised, *host, IsLoopbackHost(*host), *scheme == "https"};
  bool allowed = endpoint.isHttps || (*scheme == "http" && endpoint.isLoopback);
  if (!allowed) {
    error = fmt::format("The WHIP endpoint {} must be reached over https.", endpoint.host);
    return std::nullopt;
  }
  return endpoint;
}

std::optional<std::string> ResolveLocation(const std::string& endpointUrl, const std::string& location) {
  CurlUrlUp handle(curl_url());
  // An empty reference would resolve to the endpoint's own URL, so it is turned away first.
  if (!handle || location.empty()) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, endpointUrl.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a relative reference on a handle that holds a URL resolves it against that URL.
  if (curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return GetUrlPart(handle.get(), CURLUPART_URL);
}

std::optional<EndpointUrl> ResolveResource(const EndpointUrl& endpoint, const std::string& location) {
  std::optional<std::string> resolved = ResolveLocation(endpoint.url, location);
  if (!resolved) return std::nullopt;
  std::string ignored;
  std::optional<EndpointUrl> resource = ParseEndpointUrl(*resolved, ignored);
  if (!resource) return std::nullopt;
  if (endpoint.isHttps && !resource->isHttps) return std::nullopt;
  if (!endpoint.isLoopback && IsThisMachineHost(resource->host)) return std::nullopt;
  return resource;
}

PostResult PostOffer(const EndpointUrl& endpoint, const std::string& offer, int timeoutSeconds,
                     const std::atomic<bool>& cancel) {
  PostResult result;
  CurlEasyUp curl = MakeRequest(endpoint, timeoutSeconds);
  if (!curl) {
    result.detail = "the HTTP client could not be set up";
    return result;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/sdp");
  headers = curl_slist_append(headers, "Accept: application/sdp");
  // libcurl keeps a pointer to the list and does not copy it, so the owner has to live until the
  // transfer is over. The same holds for `offer` and `body`.
  CurlListUp headersOwner(headers);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, offer.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(offer.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendResponse);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  // Progress reporting is off by default; while it is off CheckCancel is not called and `cancel`
  // would go unnoticed.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &CheckCancel);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancel));

  CURLcode code = curl_easy_perform(curl.get());
  // A flag raised after the transfer has completed does not count: the code is then CURLE_OK, and
  // the caller still gets the resource it needs for the DELETE.
  if (code == CURLE_ABORTED_BY_CALLBACK && cancel.load()) {
    result.outcome = PostResult::Outcome::Cancelled;
    return result;
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    result.outcome = PostResult::Outcome::TimedOut;
    return result;
  }
  // An HTTP error status does not land here: a 403 is a completed transfer and goes on to
  // MakePostResult.
  if (code != CURLE_OK) {
    result.outcome = PostResult::Outcome::Unreachable;
    result.detail = curl_easy_strerror(code);
    return result;
  }
  long httpStatus = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &httpStatus);
  curl_header* header = nullptr;
  const char* locationQ = nullptr;
  // Index 0 takes the first Location, and -1 means the last request made. The value belongs to the
  // handle, which stays alive until MakePostResult has returned.
  if (curl_easy_header(curl.get(), "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
    locationQ = header->value;
  }
  return MakePostResult(endpoint, httpStatus, locationQ, std::move(body));
}

// Does no network work, so a reply can be judged from plain values. Everything but 201 is Refused,
// including 200 and redirects, which MakeRequest does not tell libcurl to follow.
PostResult MakePostResult(const EndpointUrl& endpoint, long httpStatus, const char* locationQ,
                          std::string body) {
  PostResult result;
  result.httpStatus = httpStatus;
  if (httpStatus != 201) {
    result.outcome = PostResult::Outcome::Refused;
    return result;
  }
  std::optional<EndpointUrl> resource;
  if (locationQ) resource = ResolveResource(endpoint, locationQ);
  if (!resource) {
    result.outcome = PostResult::Outcome::NoLocation;
    return result;
  }
  result.outcome = PostResult::Outcome::Created;
  result.resource = std::move(*resource);
  result.answer = std::move(body);
  return result;
}

long DeleteResource(const EndpointUrl& resource, int timeoutSeconds) {
  CurlEasyUp curl = MakeRequest(resource, timeoutSeconds);
  if (!curl) return 0;
  std::string ignored;
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "DELETE");
  // The body is collected only to be dropped; without a callback libcurl would write it to
  // standard output.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendResponse);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &ignored);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return 0;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// `timeoutSeconds` appears only in the time-out text and should be the value PostOffer was given.
// Created leaves the switch and gets the closing sentence.
std::string DescribePostFailure(const PostResult& result, const std::string& host, int timeoutSeconds) {
  using Outcome = PostResult::Outcome;
  switch (result.outcome) {
    case Outcome::Refused:
      return fmt::format("The WHIP endpoint {} refused the stream (HTTP {}).", host, result.httpStatus);
    case Outcome::NoLocation:
      return fmt::format("The WHIP endpoint {} accepted the stream without a usable resource location.",
                         host);
    case Outcome::TimedOut:
      return fmt::format("The WHIP endpoint {} did not answer within {} s.", host, timeoutSeconds);
    case Outcome::Unreachable:
      return fmt::format("The WHIP endpoint {} could not be reached: {}.", host, result.detail);
    case Outcome::Cancelled:
      return fmt::format("The exchange with the WHIP endpoint {} was cancelled.", host);
    case Outcome::Created:
      break;
  }
  return fmt::format("The WHIP endpoint {} accepted the stream.", host);
}

}  // namespace Tamsel::Whip
