/*
 * Runs the endpoint as a child process and talks to it over two channels. The constructor turns
 * the options into arguments, forks, and learns the port from the first line the child prints into
 * a pipe. From then on the statistics come as JSON over HTTP from that port. The process id tells
 * whether there is still a child to stop, so Stop() clears it once the child is reaped.
 */
#include "Support/WhipTestEndpoint.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace Tamsel::Testing {
namespace {

using namespace std::chrono_literals;

// Reads one line from `fd` within `timeout`; empty when none came.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd poller{fd, POLLIN, 0};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The wait is at least 1 ms: the deadline may pass after the loop's check, and a negative
    // timeout would make poll wait forever.
    if (poll(&poller, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    char c = 0;
    // End of file means the writer is gone, so a child that died early ends the wait at once.
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  // libcurl may deliver a body in several pieces, without a terminating zero, and takes a smaller
  // return value than it handed over as a failed transfer.
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

}  // namespace

WhipTestEndpoint::WhipTestEndpoint(const Options& options) {
  std::vector<std::string> arguments{TAMSEL_WHIP_TEST_ENDPOINT};
  if (options.refuse) arguments.push_back("--refuse");
  if (options.answerDelayMs > 0)
    arguments.insert(arguments.end(), {"--answer-delay-ms", std::to_string(options.answerDelayMs)});
  if (options.deleteDelayMs > 0)
    arguments.insert(arguments.end(), {"--delete-delay-ms", std::to_string(options.deleteDelayMs)});
  if (options.vanishAfterPictures > 0) {
    arguments.insert(arguments.end(),
                     {"--vanish-after-pictures", std::to_string(options.vanishAfterPictures)});
  }
  if (options.absoluteLocation) arguments.push_back("--absolute-location");
  if (!options.spoilAnswer.empty())
    arguments.insert(arguments.end(), {"--spoil-answer", options.spoilAnswer});
  if (!options.recordPath.empty()) arguments.insert(arguments.end(), {"--record", options.recordPath});
  // Built before the fork, since allocating in the child is not async-signal-safe. The pointers
  // lead into `arguments`, which must not change from here on.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // Both ends close on exec, but the copy that dup2 puts on standard output does not inherit the
  // flag and stays open for the endpoint.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = getpid();
  _pid = fork();
  if (_pid < 0) throw std::runtime_error("fork failed");
  if (_pid == 0) {
    // Only async-signal-safe calls until exec. The endpoint dies with the test process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would send no death signal; the changed parent
    // id shows it.
    if (getppid() != parent) _exit(127);
    dup2(pipeFds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // An open write end here would keep ReadLine from seeing end of file when the child exits.
  close(pipeFds[1]);
  std::string line = ReadLine(pipeFds[0], 20s);
  close(pipeFds[0]);
  // "listening 40123" gives 40123, the digits after the ten-character prefix. Any other line
  // leaves the port at 0, which counts as a failed start.
  if (line.rfind("listening ", 0) == 0) _port = std::atoi(line.c_str() + 10);
  if (_port <= 0) {
    // The destructor does not run when the constructor throws, so the child is stopped and reaped
    // here.
    Stop();
    throw std::runtime_error("the WHIP test endpoint did not start");
  }
}

WhipTestEndpoint::~WhipTestEndpoint() { Stop(); }

std::string WhipTestEndpoint::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(_port) + path;
}

WhipTestEndpoint::Stats WhipTestEndpoint::GetStats() const {
  Stats stats;
  std::string body;
  CURL* curl = curl_easy_init();
  std::string url = Url("/stats");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps a proxy set in the environment from taking the loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // A failed request or unreadable JSON gives zero counts and no sessions, which WaitFor hands to
  // `done` like any other reading.
  if (code != CURLE_OK) return stats;
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return stats;
  stats.posts = json.value("posts", 0);
  stats.deletesReceived = json.value("deletesReceived", 0);
  stats.deletesAnswered = json.value("deletesAnswered", 0);
  for (const auto& entry : json.value("sessions", nlohmann::json::array())) {
    Session session;
    session.connected = entry.value("connected", false);
    session.videoArrived = entry.value("videoArrived", false);
    session.vanished = entry.value("vanished", false);
    session.deleted = entry.value("deleted", false);
    session.audioSeconds = entry.value("audioSeconds", 0.0);
    session.audioRtpBytes = entry.value("audioRtpBytes", int64_t{0});
    for (const auto& video : entry.value("video", nlohmann::json::array())) {
      session.video.push_back({video.value("mline", 0), video.value("pictures", 0), video.value("width", 0),
                               video.value("height", 0), video.value("rtpBytes", int64_t{0}),
                               video.value("firstWidth", 0), video.value("firstHeight", 0)});
    }
    stats.sessions.push_back(std::move(session));
  }
  return stats;
}

WhipTestEndpoint::Stats WhipTestEndpoint::WaitFor(const std::function<bool(const Stats&)>& done,
                                                  std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Stats stats = GetStats();
  // The deadline is checked only between readings, so the call can overrun `timeout` by a request,
  // which may take up to 10 s.
  while (!done(stats) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    stats = GetStats();
  }
  return stats;
}

void WhipTestEndpoint::Stop() {
  if (_pid <= 0) return;
  kill(_pid, SIGTERM);
  // One hundred tries 50 ms apart give the endpoint about 5 s to end by itself before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(_pid, nullptr, WNOHANG) == _pid) {
      _pid = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  kill(_pid, SIGKILL);
  waitpid(_pid, nullptr, 0);
  // Once reaped, the id may go to another process; clearing it keeps a second Stop() from
  // signalling that one.
  _pid = -1;
}

}  // namespace Tamsel::Testing
