// The HTTP half of publishing over WHIP: which endpoint URLs may be used, the POST that hands the
// SDP offer to the endpoint and receives its answer, and the DELETE that ends the session.
//
// Endpoint and resource URLs carry whatever the service needs to accept a stream (a token in the
// path or query), so no text made here ever contains more of a URL than its host.
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace Tamsel::Whip {

struct EndpointUrl {
  std::string url;   // the URL as the HTTP client will use it
  std::string host;  // the only part of the URL that may appear in logs and messages
  bool isLoopback = false;
  bool isHttps = false;
};

// Parses `url` and applies the transport rule: https, or plain http to a loopback host (127.0.0.0/8,
// "localhost", ::1) only, because the exchange carries the DTLS fingerprints that secure the media.
// On refusal returns nothing and sets `error` to a message that names the host at most.
std::optional<EndpointUrl> ParseEndpointUrl(const std::string& url, std::string& error);

// The resource URL from a Location header, which may be absolute or relative to the endpoint.
// Nothing when it cannot be resolved.
std::optional<std::string> ResolveLocation(const std::string& endpointUrl, const std::string& location);

// The session's resource from the endpoint's Location header: resolved against the endpoint and held
// to the endpoint's own standing. It never steps down from https to plain http, and it never moves
// onto this machine (a loopback or unspecified address) unless the endpoint is on it too: the DELETE
// at the end of the session goes there, and an endpoint must not be able to aim it at a local
// service. Nothing when the location breaks either rule or cannot be resolved.
std::optional<EndpointUrl> ResolveResource(const EndpointUrl& endpoint, const std::string& location);

struct PostResult {
  enum class Outcome {
    Created,      // 201 with a Location and a body
    Refused,      // any other HTTP status
    NoLocation,   // 201 without a Location, or one that breaks the transport rule
    TimedOut,     // no complete answer within the time-out
    Unreachable,  // connection, TLS or protocol failure
    Cancelled,    // `cancel` was raised
  };
  Outcome outcome = Outcome::Unreachable;
  long httpStatus = 0;
  EndpointUrl resource;  // the session's resource, resolved and checked (Created)
  std::string answer;    // the response body (Created)
  std::string detail;    // the HTTP client's own reason for Unreachable, without any URL
};

// POSTs `offer` as application/sdp to the endpoint and waits at most `timeoutSeconds` for the whole
// exchange. Raising `cancel` aborts it within about a second. Blocks; call it off the streaming and
// main-loop threads.
PostResult PostOffer(const EndpointUrl& endpoint, const std::string& offer, int timeoutSeconds,
                     const std::atomic<bool>& cancel);

// What an endpoint's complete answer to the POST means: its status, its Location header (null when
// it sent none) and its body.
PostResult MakePostResult(const EndpointUrl& endpoint, long httpStatus, const char* locationQ,
                          std::string body);

// Sends DELETE to the session's resource, waiting at most `timeoutSeconds`. Returns the HTTP status,
// or 0 when no answer came.
long DeleteResource(const EndpointUrl& resource, int timeoutSeconds);

// A message for a failed POST, naming the endpoint's host only.
std::string DescribePostFailure(const PostResult& result, const std::string& host, int timeoutSeconds);

}  // namespace Tamsel::Whip
