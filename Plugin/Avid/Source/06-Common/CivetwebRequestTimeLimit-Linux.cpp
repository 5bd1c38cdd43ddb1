#include "06-Common/CivetwebRequestTimeLimit-Linux.h"

#include <civetweb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "01-Base1/DebugLog.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "01-Base1/ThreadWork.h"
#include "06-Common/CivetwebConnectionProbe-Linux.h"

namespace Tamsel {
namespace {

using Clock = std::chrono::steady_clock;

class CivetwebRequestTimeLimitImp final : public virtual CivetwebRequestTimeLimit {
 public:
  explicit CivetwebRequestTimeLimitImp(std::chrono::milliseconds limit);
  ~CivetwebRequestTimeLimitImp() override;

  void HandleConnectionStarting(const mg_connection* connection) override;
  void BgLimitBodyReading(const mg_connection* connection) override;
  bool BgEndBodyReading(const mg_connection* connection, bool isBodyWhole) override;
  void HandleConnectionClosing(const mg_connection* connection) override;

 private:
  struct Connection {
    Clock::time_point deadline;
    // The ends of a connection whose reading is to end at the deadline; none before its body was
    // announced, once the handler has read it and once its reading has ended.
    std::optional<CivetwebConnectionEnds> endsQ;
    // Whether the limit ended the reading (logged): a body still incomplete then was cut short.
    bool isReadingCut = false;
  };

  void BgRun();
  // Ends the reading of the connections whose time is up; returns the next deadline to wait for.
  std::optional<Clock::time_point> MutexLocked_EndReadingOfLateConnections(Clock::time_point now);
  // Ends the reading of the connection, whose time is up and whose body is still to come.
  void MutexLocked_EndReading(Connection* state);

  const std::chrono::milliseconds _limit;
  std::thread _thread;

  // Guarded by _mutex. civetweb calls HandleConnectionClosing before it closes a socket, and waits
  // here while a socket is being shut: a socket found under the mutex stays open until it is shut.
  std::mutex _mutex;
  std::condition_variable _changedCondition;
  // The connections from their start until civetweb closes them: at most one per worker thread.
  std::unordered_map<const mg_connection*, Connection> _connections;
  bool _isQuitRequested = false;
};

CivetwebRequestTimeLimitImp::CivetwebRequestTimeLimitImp(std::chrono::milliseconds limit) : _limit(limit) {
  _thread = std::thread([this] { BgRun(); });
}

CivetwebRequestTimeLimitImp::~CivetwebRequestTimeLimitImp() {
  {
    std::lock_guard lock(_mutex);
    _isQuitRequested = true;
    _changedCondition.notify_all();
  }
  _thread.join();
}

void CivetwebRequestTimeLimitImp::HandleConnectionStarting(const mg_connection* connection) {
  std::lock_guard lock(_mutex);
  _connections[connection] = Connection{Clock::now() + _limit, std::nullopt};
}

void CivetwebRequestTimeLimitImp::BgLimitBodyReading(const mg_connection* connection) {
  const mg_request_info* info = mg_get_request_info(connection);
  if (!info) return;
  CivetwebConnectionEnds ends = MakeCivetwebConnectionEnds(*info);
  std::lock_guard lock(_mutex);
  // A connection that civetweb started without telling (none is known) starts now.
  auto [it, isNew] = _connections.try_emplace(connection, Connection{Clock::now() + _limit, std::nullopt});
  it->second.endsQ = std::move(ends);
  _changedCondition.notify_all();
}

bool CivetwebRequestTimeLimitImp::BgEndBodyReading(const mg_connection* connection, bool isBodyWhole) {
  std::lock_guard lock(_mutex);
  auto it = _connections.find(connection);
  if (it == _connections.end()) return false;
  Connection& state = it->second;
  if (state.endsQ && !isBodyWhole && Clock::now() >= state.deadline) MutexLocked_EndReading(&state);
  // The thread finds nothing to do at this connection's deadline.
  state.endsQ.reset();
  return state.isReadingCut;
}

void CivetwebRequestTimeLimitImp::HandleConnectionClosing(const mg_connection* connection) {
  std::lock_guard lock(_mutex);
  _connections.erase(connection);
}

void CivetwebRequestTimeLimitImp::BgRun() {
  SetThreadName("Tamsel:WebServer:RequestTimeLimit");
  std::unique_lock lock(_mutex);
  while (!_isQuitRequested) {
    std::optional<Clock::time_point> nextQ;
    RunThreadWork("Tamsel::CivetwebRequestTimeLimitImp::BgRun",
                  [&] { nextQ = MutexLocked_EndReadingOfLateConnections(Clock::now()); });
    if (nextQ) {
      _changedCondition.wait_until(lock, *nextQ);
    } else {
      _changedCondition.wait(lock);
    }
  }
}

std::optional<Clock::time_point> CivetwebRequestTimeLimitImp::MutexLocked_EndReadingOfLateConnections(
    Clock::time_point now) {
  std::optional<Clock::time_point> nextQ;
  for (auto& [connection, state] : _connections) {
    if (!state.endsQ) continue;
    if (state.deadline > now) {
      if (!nextQ || state.deadline < *nextQ) nextQ = state.deadline;
      continue;
    }
    MutexLocked_EndReading(&state);
  }
  return nextQ;
}

void CivetwebRequestTimeLimitImp::MutexLocked_EndReading(Connection* state) {
  const CivetwebConnectionEnds& ends = *state->endsQ;
  int fd = FindCivetwebConnectionDescriptor(ends);
  // No read waits for the client any more; what has come, or still comes, can be read.
  if (fd >= 0 && ::shutdown(fd, SHUT_RD) == 0) {
    DebugLog("Tamsel::CivetwebRequestTimeLimitImp: the request from {}:{} was not whole within {} ms: "
             "its reading is cut short",
             ends.clientAddress, ends.clientPort, _limit.count());
  } else {
    DebugLog("Tamsel::CivetwebRequestTimeLimitImp: Error: the request from {}:{} was not whole within {} ms, "
             "and its socket could not be shut",
             ends.clientAddress, ends.clientPort, _limit.count());
  }
  // Also when the socket was not found: the request was not whole in time, whatever came later.
  state->isReadingCut = true;
  state->endsQ.reset();
}

}  // namespace

std::unique_ptr<CivetwebRequestTimeLimit> CreateCivetwebRequestTimeLimitUp(std::chrono::milliseconds limit) {
  return std::make_unique<CivetwebRequestTimeLimitImp>(limit);
}

}  // namespace Tamsel
