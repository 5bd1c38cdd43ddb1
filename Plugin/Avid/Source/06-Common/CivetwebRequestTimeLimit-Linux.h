// The time a civetweb client has to deliver its whole request, body included, counted from the
// moment a worker thread takes its connection.
//
// civetweb bounds the head itself (its "request_timeout_ms"), but not a body: mg_read, and
// civetweb's own discarding of a body the handler left unread, wait for the whole declared length
// and start their wait again with every byte that comes. At the limit this ends the reading side of
// the connection's socket (shutdown SHUT_RD), which ends those waits at once: mg_read returns what
// has come, the discarding stops, and the answer can still be written.
//
//   init_connection ──► HandleConnectionStarting          (the clock starts)
//   begin_request   ──► BgLimitBodyReading (a body is to come; no reading after the limit)
//                       HasTimeRunOut (whether a short body was cut by the limit)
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
  // connection's time is up, nothing more is read from it.
  virtual void BgLimitBodyReading(const mg_connection* connection) = 0;
  // Whether the connection's time is up.
  virtual bool HasTimeRunOut(const mg_connection* connection) = 0;
  // From civetweb's connection_close, before the socket is closed: the connection is forgotten.
  virtual void HandleConnectionClosing(const mg_connection* connection) = 0;
};

// Starts the thread that ends the reading of connections whose time is up.
std::unique_ptr<CivetwebRequestTimeLimit> CreateCivetwebRequestTimeLimitUp(std::chrono::milliseconds limit);

}  // namespace Tamsel
