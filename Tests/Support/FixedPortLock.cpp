#include "Support/FixedPortLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace Tamsel::Testing {

FixedPortLock::FixedPortLock(int port) {
  // A lock file in /tmp is shared by every build tree; flock goes away with the process, so a
  // crashed test never leaves the port locked.
  const std::string path = "/tmp/tamsel-fixed-port-" + std::to_string(port) + ".lock";
  _fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (_fd < 0) throw std::runtime_error("cannot open " + path);
  while (flock(_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(_fd);
      throw std::runtime_error("cannot lock " + path);
    }
  }
}

FixedPortLock::~FixedPortLock() {
  flock(_fd, LOCK_UN);
  close(_fd);
}

}  // namespace Tamsel::Testing
