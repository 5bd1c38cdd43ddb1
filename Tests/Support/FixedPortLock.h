// Tests that must bind a fixed, well-known port (the control server's 62015, which the panel page
// and the panel application name) take this lock first, so that two such tests never run at once,
// whether they sit in one ctest run or in two build trees on the same machine.
#pragma once

namespace Tamsel::Testing {

class FixedPortLock {
 public:
  // Blocks until no other process of this machine holds the lock for `port`.
  explicit FixedPortLock(int port);
  ~FixedPortLock();

  FixedPortLock(const FixedPortLock&) = delete;
  FixedPortLock& operator=(const FixedPortLock&) = delete;

 private:
  int _fd = -1;
};

}  // namespace Tamsel::Testing
