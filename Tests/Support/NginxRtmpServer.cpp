/*
 * Starts a private nginx whose configuration, logs and recordings all live in one temporary
 * folder. The constructor picks a port, writes the configuration, launches the process and polls
 * the port until a connection succeeds, retrying with another port if that fails. The URL and path
 * helpers derive their results from that port and folder, so they must match the application names
 * and record settings in the configuration.
 */
#include "Support/NginxRtmpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Support/FreePort.h"

namespace Tamsel::Testing {

namespace {

constexpr const char* kRtmpModulePath = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// A bare TCP connect to loopback, closed at once: it shows that something listens on the port,
// without speaking RTMP.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

std::string MakeTemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tamsel-nginx-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

// Checks the same module path that the configuration loads. The full path to nginx covers a PATH
// without /usr/sbin.
bool NginxRtmpServer::IsAvailable() {
  return (IsProgramAvailable("nginx") || IsProgramAvailable("/usr/sbin/nginx")) &&
         std::filesystem::exists(kRtmpModulePath);
}

NginxRtmpServer::NginxRtmpServer() : _folder(MakeTemporaryFolder()) {
  std::filesystem::create_directories(_folder + "/record");
  // Another test may take the port between picking and binding; try a few.
  for (int attempt = 0; attempt < 5 && !_process; ++attempt) {
    _port = PickFreeLoopbackPort();
    std::ofstream config(_folder + "/nginx.conf", std::ios::trunc);
    // Without a daemon or a master process, nginx stays the very process that was launched, so
    // IsRunning() and Kill() act on the server itself. With record_unique off, the file name is
    // just the key, which RecordedFilePath() relies on.
    config << "daemon off;\n"
           << "master_process off;\n"
           << "pid " << _folder << "/nginx.pid;\n"
           << "error_log " << _folder << "/error.log info;\n"
           << "load_module " << kRtmpModulePath << ";\n"
           << "events { worker_connections 64; }\n"
           << "rtmp {\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << _port << ";\n"
           << "    application live {\n"
           << "      live on;\n"
           << "      allow publish 127.0.0.1;\n"
           << "      deny publish all;\n"
           << "      deny play all;\n"
           << "      record all;\n"
           << "      record_path " << _folder << "/record;\n"
           << "      record_unique off;\n"
           << "    }\n"
           << "    application denied {\n"
           << "      live on;\n"
           << "      deny publish all;\n"
           << "    }\n"
           << "  }\n"
           << "}\n";
    // Closing flushes the text, so nginx finds a complete file.
    config.close();
    std::string nginx = IsProgramAvailable("nginx") ? "nginx" : "/usr/sbin/nginx";
    auto process = std::make_unique<ChildProcess>(
        std::vector<std::string>{nginx, "-p", _folder, "-e", _folder + "/error.log", "-c",
                                 _folder + "/nginx.conf"},
        _folder + "/stdout.log");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // An nginx that exits, say because its port was taken, ends the wait early. Otherwise each of
    // the five attempts gets up to 10 s, so failure can take about 50 s.
    while (std::chrono::steady_clock::now() < deadline && process->IsRunning()) {
      if (CanConnect(_port)) {
        // Only a server that answered is kept, which also ends the outer loop; otherwise `process`
        // is destroyed before the next attempt.
        _process = std::move(process);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!_process) throw std::runtime_error("nginx did not come up: " + ReadErrorLog());
}

NginxRtmpServer::~NginxRtmpServer() {
  // The process goes first, so that nginx is not still using the folder while it is deleted.
  _process.reset();
  std::error_code ignored;
  std::filesystem::remove_all(_folder, ignored);
}

std::string NginxRtmpServer::LiveUrl(const std::string& key) const {
  return "rtmp://127.0.0.1:" + std::to_string(_port) + "/live/" + key;
}

std::string NginxRtmpServer::DeniedUrl(const std::string& key) const {
  return "rtmp://127.0.0.1:" + std::to_string(_port) + "/denied/" + key;
}

std::string NginxRtmpServer::RecordedFilePath(const std::string& key) const {
  return _folder + "/record/" + key + ".flv";
}

// Gives an empty string if the log doesn't exist.
std::string NginxRtmpServer::ReadErrorLog() const {
  std::ifstream file(_folder + "/error.log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace Tamsel::Testing
