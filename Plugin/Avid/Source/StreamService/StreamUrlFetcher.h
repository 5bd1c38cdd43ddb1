// The stream-key service client. A user may enter a plain stream key in place of a stream URL; the
// service exchanges the key for a stream URL in one authenticated HTTPS GET:
//
//   GET https://<host>/api/plugins/stream-key/<escaped key>?protocol=whip&region=auto&tenBit=false
//       &encoder=Sendro
//   Authorization: Basic <user name ":" password>
//   -> {"success": true, "data": {"streamUrl": "https://…"}}
//
// Each lookup runs on a thread of its own and hands its answer to the main queue. The key, the URLs
// and the credentials never reach the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "01-Base1/MainQueue.h"

namespace Tamsel {

// True when `text` is a plain service key rather than a stream URL: not empty, without "://" and
// without a blank (0x20). Null is no key.
bool IsTamselStreamKey(const char* text);

// Adds "latency=<ms * 1000>" to an SRT URL (any capitalisation of "srt://") that has no "latency="
// yet, with "&" when the URL already has a query and "?" otherwise. A latency of 0, any other
// scheme and a URL that already has a latency come back unchanged.
std::string ApplyUrlLatencyMsQzIfNeeded(std::string url, int latencyMs);

class StreamUrlFetcher {
 public:
  enum class FailureKind : std::uint8_t {
    // Anything but a rejection: no password, network error, time-out, unreadable reply, empty URL.
    // Also the value of a successful result.
    Other = 0,
    // The service answered and did not say "success": true.
    Rejected = 1,
  };

  struct Result {
    // The request succeeded and the URL that was asked for is non-empty.
    bool ok = false;
    // Present exactly when `ok`.
    std::optional<std::string> streamUrlQ;
    // Present only when `ok` and a 10-bit URL was asked for.
    std::optional<std::string> tenBitStreamUrlQ;
    FailureKind failureKind = FailureKind::Other;
  };

  // Called on the main queue with the one answer of a lookup.
  using Callback = std::function<void(const Result& result)>;
  // Runs `task` later on the main queue. Called from the request threads.
  using MainQueuePoster = std::function<void(std::function<void()> task)>;

  struct Options {
    // Host, optionally with ":port"; requests always go to "https://" followed by it.
    std::string host;
    std::string userName;
    // File whose first line is the password of the service's Basic credentials. It is read anew
    // for every lookup; when it is missing or empty the lookup fails without contacting the service.
    std::string passwordFile;
    // CA bundle to trust in place of the system's; empty for the system's.
    std::string caFile;
    // Both the connect time-out and the time-out of the whole request.
    std::chrono::milliseconds timeout{6000};

    // The build settings' service, the password file beside "Config.json" in the plug-in's data
    // folder, and the 6 s time-outs.
    static Options MakeDefault();
  };

  // Waits for running lookups after cancelling them, and drops their answers. An answer that is
  // already being delivered on the main queue finishes first (unless the fetcher is destroyed from
  // inside that very callback). Answers that have not started yet are never delivered. So whatever
  // a callback uses only has to outlive the fetcher.
  virtual ~StreamUrlFetcher() = default;

  // Starts one lookup on a thread of its own and returns at once. `callback` is called exactly
  // once, on the main queue, unless the fetcher is destroyed before it runs. `protocol` is one of
  // "rtmp", "srt", "whip" (any other text asks for "srt"); `region` one of "auto", "jnb", "lax",
  // "lon", "nyc", "sfr", "syd" (any other text asks for "auto"). Not to be called concurrently with
  // the destructor.
  virtual void Run(std::string streamKey, std::string protocol, int latencyMs, std::string region,
                   bool tenBit, Callback callback) = 0;

  // The answer that the service's reply text gives: the URL asked for (the 10-bit one when
  // `tenBit`) must be a non-empty string in "data", and "success" must be true (Rejected when it is
  // false or missing). SRT URLs get the latency (see ApplyUrlLatencyMsQzIfNeeded).
  static Result MakeResultFromReply(std::string_view reply, int latencyMs, bool tenBit);

  // The protocol and region that a lookup sends: the text itself when it is one of the allowed
  // values (compared exactly), the fallback otherwise.
  static std::string_view MakeFinalProtocol(std::string_view protocol);
  static std::string_view MakeFinalRegion(std::string_view region);
};

// By default answers go to the plug-in's main queue (see 01-Base1/MainQueue.h); while it is shut
// down they are dropped.
std::unique_ptr<StreamUrlFetcher> CreateStreamUrlFetcherUp(
    StreamUrlFetcher::MainQueuePoster postToMainQueue = &PostToMainQueue,
    StreamUrlFetcher::Options options = StreamUrlFetcher::Options::MakeDefault());

}  // namespace Tamsel
