/*
 * Checks the URL rules, the Location handling and the failure texts with fixed inputs that need no
 * network, then makes real requests to a closed loopback port. The table tests walk their rows
 * with SCOPED_TRACE, so a failure names the row it came from. Rows for ResolveResource pass their
 * endpoint through ParseEndpointUrl first, as its input is an already parsed endpoint.
 */
#include "06-Common/WhipHttp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tamsel::Whip {
namespace {

// A null `host` marks a refusal whose message is not expected to name one. `loopback` is compared
// only for allowed rows.
struct UrlCase {
  const char* url;
  bool allowed;
  const char* host;  // for messages, also when refused
  bool loopback;
};

TEST(WhipHttpTest, EndpointUrlsFollowTheTransportRule) {
  const UrlCase cases[] = {
      {"https://whip.example.com/publish/abc?token=s3cret", true, "whip.example.com", false},
      {"HTTPS://Whip.Example.com/x", true, "Whip.Example.com", false},
      {"http://127.0.0.1:8080/whip", true, "127.0.0.1", true},
      {"http://127.45.6.7/whip", true, "127.45.6.7", true},
      {"http://localhost:9000/whip", true, "localhost", true},
      {"http://[::1]:9000/whip", true, "[::1]", true},
      // The exchange carries the DTLS fingerprints: plain http elsewhere would let anyone on the
      // path answer in the endpoint's place.
      {"http://whip.example.com/publish/abc", false, "whip.example.com", false},
      {"http://128.0.0.1/whip", false, "128.0.0.1", false},
      {"http://127.0.0.1.example.com/whip", false, "127.0.0.1.example.com", false},
      {"http://127.0.0.1@whip.example.com/whip", false, "whip.example.com", false},
      {"ftp://127.0.0.1/whip", false, nullptr, false},
      {"srt://127.0.0.1:9000", false, nullptr, false},
      {"not a url", false, nullptr, false},
      {"", false, nullptr, false},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    std::optional<EndpointUrl> endpoint = ParseEndpointUrl(c.url, error);
    EXPECT_EQ(endpoint.has_value(), c.allowed) << error;
    if (endpoint) {
      // The host keeps the letter case it was typed in, as the "Whip.Example.com" row shows.
      EXPECT_EQ(endpoint->host, c.host);
      EXPECT_EQ(endpoint->isLoopback, c.loopback);
      EXPECT_TRUE(error.empty());
    } else {
      EXPECT_FALSE(error.empty());
      if (c.host != nullptr) {
        EXPECT_NE(error.find(c.host), std::string::npos) << error;
      }
      // Never more of the URL than its host.
      EXPECT_EQ(error.find("/whip"), std::string::npos) << error;
      // "publish" stands for the path. The search for "/whip" needs its slash because the host
      // whip.example.com may rightly appear in the message.
      EXPECT_EQ(error.find("publish"), std::string::npos) << error;
    }
  }
}

// Shows how much of the endpoint each form keeps. "resource/1" replaces only "abc", "../r/1" also
// drops "publish", and "//other.example.com/r" keeps just the scheme, losing port 8443. The
// endpoint's own query is carried into none of them.
TEST(WhipHttpTest, LocationsResolveAgainstTheEndpoint) {
  const std::string endpoint = "https://whip.example.com:8443/publish/abc?token=s3cret";
  const struct {
    const char* location;
    const char* resource;
  } cases[] = {
      {"https://media.example.com/resource/1", "https://media.example.com/resource/1"},
      {"/resource/1", "https://whip.example.com:8443/resource/1"},
      {"resource/1", "https://whip.example.com:8443/publish/resource/1"},
      {"../r/1?x=2", "https://whip.example.com:8443/r/1?x=2"},
      {"//other.example.com/r", "https://other.example.com/r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // The placeholder turns a missing result into an ordinary mismatch, so the remaining rows
    // still run.
    EXPECT_EQ(ResolveLocation(endpoint, c.location).value_or("(none)"), c.resource);
  }
  EXPECT_FALSE(ResolveLocation(endpoint, "").has_value());
}

TEST(WhipHttpTest, TheResourceKeepsTheEndpointsStanding) {
  const struct {
    const char* endpoint;
    const char* location;
    const char* resource;  // null: refused
  } cases[] = {
      {"https://whip.example.com/publish/abc", "/resource/1", "https://whip.example.com/resource/1"},
      {"https://whip.example.com/publish/abc", "https://media.example.com/r/1", "https://media.example.com/r/1"},
      // No step down to plain http, wherever it points.
      {"https://whip.example.com/publish/abc", "http://whip.example.com/resource/1", nullptr},
      {"https://127.0.0.1:8443/whip", "http://127.0.0.1:8443/resource/1", nullptr},
      // An endpoint elsewhere cannot aim the DELETE at a service on this machine (such as the
      // plug-in's own control server), by any spelling of its address.
      {"https://whip.example.com/publish/abc", "http://127.0.0.1:62015/stop-streaming", nullptr},
      {"https://whip.example.com/publish/abc", "https://127.0.0.1:62015/stop-streaming", nullptr},
      {"https://whip.example.com/publish/abc", "https://127.1:62015/x", nullptr},
      {"https://whip.example.com/publish/abc", "https://2130706433:62015/x", nullptr},
      {"https://whip.example.com/publish/abc", "https://LOCALHOST/x", nullptr},
      {"https://whip.example.com/publish/abc", "https://[::1]/x", nullptr},
      {"https://whip.example.com/publish/abc", "https://[::ffff:127.0.0.1]/x", nullptr},
      {"https://whip.example.com/publish/abc", "https://0.0.0.0:62015/x", nullptr},
      {"https://whip.example.com/publish/abc", "https://[::]:62015/x", nullptr},
      // libcurl resolves "localhost" and every name below it to loopback without asking DNS.
      {"https://whip.example.com/publish/abc", "https://evil.localhost:62015/x", nullptr},
      {"https://whip.example.com/publish/abc", "https://A.B.LocalHost/x", nullptr},
      {"https://whip.example.com/publish/abc", "https://localhost./x", nullptr},
      {"https://whip.example.com/publish/abc", "https://localhost.example.com/r", "https://localhost.example.com/r"},
      // An endpoint on this machine keeps its resources here, or hands them on over https.
      {"http://127.0.0.1:8080/whip/publish", "/whip/resource/1", "http://127.0.0.1:8080/whip/resource/1"},
      {"http://127.0.0.1:8080/whip/publish", "http://localhost:9000/r", "http://localhost:9000/r"},
      {"http://127.0.0.1:8080/whip/publish", "https://media.example.com/r", "https://media.example.com/r"},
      {"http://127.0.0.1:8080/whip/publish", "http://media.example.com/r", nullptr},
      {"https://whip.example.com/publish/abc", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " -> " + c.location);
    std::string error;
    std::optional<EndpointUrl> endpoint = ParseEndpointUrl(c.endpoint, error);
    // Fatal, unlike the other check in the loop, because the endpoint is dereferenced just below.
    ASSERT_TRUE(endpoint) << error;
    std::optional<EndpointUrl> resource = ResolveResource(*endpoint, c.location);
    // Both sides fall back to the same word, so a refusal compares equal to a null row and no null
    // pointer reaches the string comparison.
    EXPECT_EQ(resource ? resource->url : "(refused)", c.resource ? c.resource : "(refused)");
  }
}

TEST(WhipHttpTest, FailureTextsNameTheHostOnly) {
  // The values follow the field order of PostResult: outcome, status, resource, answer, detail.
  PostResult refused{PostResult::Outcome::Refused, 403, {}, {}, {}};
  EXPECT_EQ(DescribePostFailure(refused, "whip.example.com", 6),
            "The WHIP endpoint whip.example.com refused the stream (HTTP 403).");
  PostResult timedOut{PostResult::Outcome::TimedOut, 0, {}, {}, {}};
  EXPECT_EQ(DescribePostFailure(timedOut, "whip.example.com", 6),
            "The WHIP endpoint whip.example.com did not answer within 6 s.");
  // The detail carries no full stop of its own; the message adds it.
  PostResult unreachable{PostResult::Outcome::Unreachable, 0, {}, {}, "Couldn't connect to server"};
  EXPECT_EQ(DescribePostFailure(unreachable, "127.0.0.1", 6),
            "The WHIP endpoint 127.0.0.1 could not be reached: Couldn't connect to server.");
}

// Refused connections must not be mistaken for slow ones: a time-out would give TimedOut after 5
// s, while a refusal gives Unreachable together with a reason.
TEST(WhipHttpTest, AClosedPortIsUnreachableNotATimeOut) {
  // A port that is bound but not listening refuses connections at once.
  int socketFd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socketFd, 0);
  // The port stays 0, which lets the system pick a free one when the socket is bound.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Reads the chosen port back into `address`; it is in network byte order, hence the ntohs below.
  ASSERT_EQ(getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string error;
  std::optional<EndpointUrl> endpoint =
      ParseEndpointUrl("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/whip", error);
  ASSERT_TRUE(endpoint);
  std::atomic<bool> cancel{false};
  PostResult result = PostOffer(*endpoint, "v=0\r\n", 5, cancel);
  EXPECT_EQ(result.outcome, PostResult::Outcome::Unreachable);
  EXPECT_FALSE(result.detail.empty());
  // The same closed port gives the DELETE no HTTP status, so the result is 0.
  EXPECT_EQ(DeleteResource(*endpoint, 5), 0);
  // Closed only after both requests: while the socket holds the port, no other program can start
  // listening there and answer.
  close(socketFd);
}

}  // namespace
}  // namespace Tamsel::Whip
