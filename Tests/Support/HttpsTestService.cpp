/*
 * Runs a Python HTTPS server as a child process and scripts it through files. Start makes a
 * temporary folder, has openssl create the certificates there, then launches the server and reads
 * its two ports from its standard output. From then on the two sides share only the folder: this
 * class writes the reply table, and reads the request log that the server is told to keep. The
 * certificates must come before the launch, whose command line names them.
 */
#include "Support/HttpsTestService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace Tamsel::Testing {

namespace {

constexpr int kStartTimeoutMs = 20000;

// The pointers lead into the strings of `arguments`, so that vector must outlive the result and
// stay unchanged. The closing null marks the end of the list for posix_spawnp.
std::vector<char*> MakeArgv(std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  return argv;
}

// Runs a tool to its end with its output in `logFile`; true when it exits with 0.
bool RunTool(std::vector<std::string> arguments, const std::string& logFile, std::string* whyNot) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Appending lets the successive openssl runs share one log without wiping each other's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the line that opens the log: actions run in order, and earlier this would copy our
  // own standard output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  auto argv = MakeArgv(arguments);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    *whyNot = arguments[0] + " cannot be run: " + std::strerror(error);
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait. Without the retry, `status` would still be 0 and read as a
  // successful exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *whyNot = arguments[0] + " failed; see " + logFile;
    return false;
  }
  return true;
}

// Reads one line from `fd`, waiting at most `timeoutMs` in all.
bool ReadLine(int fd, int timeoutMs, std::string* line) {
  line->clear();
  // Waits in slices of 100 ms, so 20000 ms makes up to 200 polls before giving up.
  for (int waitedMs = 0; waitedMs < timeoutMs; waitedMs += 100) {
    pollfd pollFd{fd, POLLIN, 0};
    if (poll(&pollFd, 1, 100) <= 0) {
      continue;
    }
    char c;
    // A closed pipe also wakes poll; read then returns 0 and the loop ends without a newline.
    while (read(fd, &c, 1) == 1) {
      if (c == '\n') {
        return true;
      }
      line->push_back(c);
    }
    return false;  // End of output: the service ended.
  }
  return false;
}

// Debian's interpreter when it is there: it has what the service needs and starts fast, where a
// python3 found first on PATH may be a slow wrapper.
std::string MakePythonPath() {
  constexpr const char* kDebianPython = "/usr/bin/python3";
  return access(kDebianPython, X_OK) == 0 ? kDebianPython : "python3";
}

}  // namespace

std::unique_ptr<HttpsTestService> HttpsTestService::Start(std::string* whyNot) {
  char folderTemplate[] = "/tmp/tamsel-https-service-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) {
    *whyNot = std::string("no temporary folder: ") + std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, which rules out make_unique. From here on a failure only has to
  // return: destroying `service` stops the child, if there is one, and removes the folder.
  std::unique_ptr<HttpsTestService> service(new HttpsTestService());
  service->_folder = folderTemplate;
  if (!service->MakeCertificates(whyNot) || !service->Launch(whyNot)) {
    return nullptr;
  }
  return service;
}

HttpsTestService::~HttpsTestService() {
  // The check matters beyond tidiness: `_pid` is -1 when nothing was started, and kill with -1
  // signals every process we are allowed to signal.
  if (_pid > 0) {
    kill(_pid, SIGTERM);
    // Reaps the child before the folder goes, so that it is no longer using the files in it.
    while (waitpid(_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(_folder, ignored);
}

bool HttpsTestService::MakeCertificates(std::string* whyNot) {
  const std::string log = _folder + "/openssl.log";
  auto makeCa = [&](const std::string& name) {
    return RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", _folder + "/" + name + ".key",
                    "-out", _folder + "/" + name + ".pem", "-days", "2", "-subj",
                    "/CN=Tamsel test " + name, "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign"},
                   log, whyNot);
  };
  // Stops at the first failure, so `whyNot` keeps the reason of the call that failed.
  if (!makeCa("ca") || !makeCa("other-ca")) {
    return false;
  }
  _caFile = _folder + "/ca.pem";
  _otherCaFile = _folder + "/other-ca.pem";
  // With -CA and -CAkey the certificate is signed by the first CA instead of by itself, so that CA
  // must exist already. The address stands in subjectAltName as an IP entry, because clients check
  // an IP address against that.
  return RunTool({"openssl", "req", "-x509", "-CA", _caFile, "-CAkey", _folder + "/ca.key",
                  "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  _folder + "/server.key", "-out", _folder + "/server.pem", "-days", "2", "-subj",
                  "/CN=Tamsel test service", "-addext", "subjectAltName=IP:127.0.0.1", "-addext",
                  "basicConstraints=critical,CA:FALSE", "-addext", "extendedKeyUsage=serverAuth"},
                 log, whyNot);
}

bool HttpsTestService::Launch(std::string* whyNot) {
  // Writes the table even when it has no replies yet, so the file named on the command line exists
  // when the service starts.
  WriteReplies();
  int pipeFds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copy made as its standard
  // output does not inherit the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *whyNot = std::string("no pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<std::string> arguments = {MakePythonPath(),
                                        TAMSEL_TEST_SUPPORT_DIR "/https_test_service.py",
                                        "--cert",
                                        _folder + "/server.pem",
                                        "--key",
                                        _folder + "/server.key",
                                        "--replies",
                                        _folder + "/replies.json",
                                        "--log",
                                        _folder + "/requests.log"};
  auto argv = MakeArgv(arguments);
  const int error = posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end must go, or ReadLine would not see the end of output when the child
  // dies early.
  close(pipeFds[1]);
  if (error != 0) {
    close(pipeFds[0]);
    // After a failed spawn the pid is unspecified; -1 keeps the destructor from signalling a
    // stranger.
    _pid = -1;
    *whyNot = std::string("python3 cannot be run: ") + std::strerror(error);
    return false;
  }
  std::string line;
  const bool started = ReadLine(pipeFds[0], kStartTimeoutMs, &line);
  close(pipeFds[0]);
  // A line such as "port 40001 stall-port 40002" fills both numbers; a count other than 2 means
  // the service printed something else.
  if (!started || std::sscanf(line.c_str(), "port %d stall-port %d", &_port, &_stallPort) != 2) {
    *whyNot = "the HTTPS test service did not start";
    return false;
  }
  return true;
}

void HttpsTestService::SetReply(const std::string& path, const Reply& reply) {
  // A second reply for the same path replaces the first, and the whole table is written again.
  _replies[path] = reply;
  WriteReplies();
}

void HttpsTestService::WriteReplies() const {
  // An explicit object, so that an empty table is written as {} and not as null.
  nlohmann::json table = nlohmann::json::object();
  for (const auto& [path, reply] : _replies) {
    table[path] = {{"status", reply.status},
                   {"body", reply.body},
                   {"headers", reply.headers},
                   {"delayMs", reply.delayMs}};
  }
  // Replaced in one step: the service reads the table while it may be written.
  const std::string path = _folder + "/replies.json";
  const std::string temporaryPath = path + ".new";
  // The unnamed stream is closed at the end of this statement, so its contents are flushed before
  // the rename.
  std::ofstream(temporaryPath) << table.dump();
  std::filesystem::rename(temporaryPath, path);
}

std::vector<HttpsTestService::Request> HttpsTestService::Requests() const {
  std::vector<Request> requests;
  std::ifstream log(_folder + "/requests.log");
  std::string line;
  while (std::getline(log, line)) {
    // Each line must be one complete JSON object with these three members; parse and at throw
    // otherwise.
    const auto entry = nlohmann::json::parse(line);
    requests.push_back({entry.at("method").get<std::string>(), entry.at("target").get<std::string>(),
                        entry.at("headers").get<std::map<std::string, std::string>>()});
  }
  return requests;
}

}  // namespace Tamsel::Testing
