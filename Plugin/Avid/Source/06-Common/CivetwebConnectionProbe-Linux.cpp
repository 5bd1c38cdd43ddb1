#include "06-Common/CivetwebConnectionProbe-Linux.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Tamsel {
namespace {

std::mutex sStoppingContextsMutex;
// Servers being stopped; rarely more than one.
std::vector<const mg_context*> sStoppingContexts;

bool IsContextStopping(const mg_context* context) {
  std::lock_guard lock(sStoppingContextsMutex);
  return std::find(sStoppingContexts.begin(), sStoppingContexts.end(), context) != sStoppingContexts.end();
}

template <typename Number>
bool ParseHex(std::string_view text, Number* number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:9A97" (the kernel's words in host order, then the port) as address text and port.
bool ParseProcAddress(std::string_view field, std::string* address, int* port) {
  std::size_t colon = field.find(':');
  if (colon == std::string_view::npos || !ParseHex(field.substr(colon + 1), port)) return false;
  std::string_view hex = field.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  unsigned char bytes[16];
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    uint32_t value = 0;
    if (!ParseHex(hex.substr(word * 8, 8), &value)) return false;
    std::memcpy(bytes + word * 4, &value, 4);
  }
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, bytes, text, sizeof(text))) return false;
  *address = text;
  return true;
}

// The inode of the TCP socket whose local port is the server's and whose peer is the client, from
// the kernel's socket tables; 0 when there is none. Only the server's side has these ends: a client
// in this process has them the other way round.
ino_t FindConnectionSocketInode(const CivetwebConnectionEnds& ends) {
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode …
      char local[64], remote[64];
      unsigned long long inode = 0;
      if (std::sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %*s %*s %llu", local, remote, &inode) != 3 ||
          inode == 0) {
        continue;
      }
      std::string localAddress, remoteAddress;
      int localPort = 0, remotePort = 0;
      if (ParseProcAddress(local, &localAddress, &localPort) && localPort == ends.serverPort &&
          ParseProcAddress(remote, &remoteAddress, &remotePort) && remotePort == ends.clientPort &&
          remoteAddress == ends.clientAddress) {
        return static_cast<ino_t>(inode);
      }
    }
  }
  return 0;
}

std::string MakeSocketLinkText(ino_t inode) {
  return "socket:[" + std::to_string(inode) + "]";
}

// Whether descriptor `fd` of this process refers to the socket `inode`, asked of its link in /proc
// so that nothing touches a descriptor that another thread may be closing.
bool IsDescriptorOfSocket(int fd, ino_t inode) {
  char target[64];
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = ::readlink(path.c_str(), target, sizeof(target));
  return length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == MakeSocketLinkText(inode);
}

int FindDescriptorOfSocket(ino_t inode) {
  DIR* directory = ::opendir("/proc/self/fd");
  if (!directory) return -1;
  const std::string wanted = MakeSocketLinkText(inode);
  int found = -1;
  while (const dirent* entry = ::readdir(directory)) {
    char target[64];
    ssize_t length = ::readlinkat(::dirfd(directory), entry->d_name, target, sizeof(target));
    if (length <= 0 || std::string_view(target, static_cast<std::size_t>(length)) != wanted) continue;
    std::from_chars(entry->d_name, entry->d_name + std::strlen(entry->d_name), found);
    break;
  }
  ::closedir(directory);
  return found;
}

// A watch probes its connection every second from the worker thread that serves it, so the socket
// found last on this thread is almost always the one asked for. Its link still naming the same
// socket shows that it is.
struct FoundSocket {
  CivetwebConnectionEnds ends;
  ino_t inode = 0;
  int fd = -1;
};
thread_local FoundSocket tLastFoundSocket;

// Whether the client's side is still open. A client that closes normally sends a FIN, which poll
// reports as POLLRDHUP only: POLLHUP and POLLERR follow only once our next write has drawn a reset.
bool IsSocketOpen(int fd) {
  pollfd descriptor{};
  descriptor.fd = fd;
  descriptor.events = POLLRDHUP | POLLERR | POLLHUP;
  int result = ::poll(&descriptor, 1, 0);
  if (result == 0) return true;
  if (result < 0) return errno == EINTR || errno == EAGAIN;
  return false;
}

}  // namespace

CivetwebConnectionEnds MakeCivetwebConnectionEnds(const mg_request_info& info) {
  return CivetwebConnectionEnds{info.server_port, info.remote_port, info.remote_addr};
}

int FindCivetwebConnectionDescriptor(const CivetwebConnectionEnds& ends) {
  FoundSocket& last = tLastFoundSocket;
  if (last.fd >= 0 && last.ends == ends && IsDescriptorOfSocket(last.fd, last.inode)) return last.fd;
  last = FoundSocket{ends, FindConnectionSocketInode(ends), -1};
  if (last.inode != 0) last.fd = FindDescriptorOfSocket(last.inode);
  return last.fd;
}

int mg_tamsel_is_connection_alive(const mg_connection* connection) {
  const mg_context* context = mg_get_context(connection);
  if (IsContextStopping(context)) return 0;
  const mg_request_info* info = mg_get_request_info(connection);
  if (!info) return 0;
  int fd = FindCivetwebConnectionDescriptor(MakeCivetwebConnectionEnds(*info));
  if (fd < 0 || !IsSocketOpen(fd)) return 0;
  return IsContextStopping(context) ? 0 : 1;
}

void mg_tamsel_mark_context_stopping(const mg_context* context) {
  std::lock_guard lock(sStoppingContextsMutex);
  sStoppingContexts.push_back(context);
}

void mg_tamsel_forget_context(const mg_context* context) {
  std::lock_guard lock(sStoppingContextsMutex);
  std::erase(sStoppingContexts, context);
}

}  // namespace Tamsel
