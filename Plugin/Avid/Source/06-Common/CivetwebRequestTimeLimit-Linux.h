// The time a civetweb client has to deliver its whole request, body included, counted from the
// moment a worker thread takes its connection. Only the request's arrival counts: once the handler
// has its body, its own work (a wait on the hub, say) may take as long as it needs.
//
// civetweb bounds the head itself (its "request_timeout_ms"), but not a body: mg_read, and
// civetweb's own discarding of a body the handler left unread, wait for the whole declared length
// and start their wait again with every byte that comes. At the limit this ends the reading side of
// the connection's socket (shutdown SHUT_RD), which ends those waits at once: no read waits for the
// client any more. What has come can still be read, and Linux still delivers bytes that arrive
// later, but a read that finds nothing waiting finds the end of the stream instead of waiting, so
// mg_read returns what has come, the discarding stops, and the answer can still be written.
//
//   init_connection ──► HandleConnectionStarting          (the clock starts)
//   begin_request   ──► BgLimitBodyReading (a body is to come; no waiting for it after the limit)
//   the handler     ──► BgEndBodyReading   (its body is read; whether the limit cut it short)
//   connection_close ─► HandleConnectionClosing           (before civetweb closes the socket)
//
// civetweb 1.15 does not hand out a connection's socket: it is found through /proc by the
// connection's ends, and only while the connection is known to be open (between begin_request and
// connection_close), so no other descriptor is ever shut.
#pragma once

#include <chrono>
#include <memory>

struct mg_connection;

namespace Tamsel {

class CivetwebRequestTimeLimit {
 public:
  CivetwebRequestTimeLimit() = default;
  virtual ~CivetwebRequestTimeLimit() = default;
  CivetwebRequestTimeLimit(const CivetwebRequestTimeLimit&) = delete;
  CivetwebRequestTimeLimit& operator=(const CivetwebRequestTimeLimit&) = delete;

  // From civetweb's init_connection, on the worker thread that serves the connection, before it
  // reads anything: the connection's time starts now.
  virtual void HandleConnectionStarting(const mg_connection* connection) = 0;
  // From begin_request, on the worker thread, for a request whose body is still to come: once the
  // connection's time is up, its reading is cut short.
  virtual void BgLimitBodyReading(const mg_connection* connection) = 0;
  // From the handler on the worker thread, once it has read the body and before its own work: the
  // connection's reading is left alone from now on. `isBodyWhole` tells whether the body ended
  // where the request said it would. Returns whether the limit cut the reading short. A body that
  // is not whole when the time is up already is cut here and then, so that the verdict does not
  // depend on whether civetweb's own time-out ended the read before this limit came round to it.
  virtual bool BgEndBodyReading(const mg_connection* connection, bool isBodyWhole) = 0;
  // From civetweb's connection_close, before the socket is closed: the connection is forgotten.
  virtual void HandleConnectionClosing(const mg_connection* connection) = 0;
};

// Starts the thread that ends the reading of connections whose time is up.
std::unique_ptr<CivetwebRequestTimeLimit> CreateCivetwebRequestTimeLimitUp(std::chrono::milliseconds limit);

}  // namespace Tamsel
