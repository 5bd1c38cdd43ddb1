// Whether the client of a civetweb connection is still there, asked without reading anything. A
// long-lived response ("/watch-combined") has nothing to write while nothing changes, so without
// this it would notice a closed panel only at its next write.
//
// civetweb 1.15 hands out neither the connection's socket nor its server's stop flag. The socket is
// the one in the kernel's TCP table whose ends are the connection's (server port, client address and
// port), found among the process's descriptors by their links in /proc, so that no descriptor of
// another thread is ever touched; the stop flag is ours, raised just before mg_stop.
#pragma once

#include <string>

struct mg_connection;
struct mg_context;
struct mg_request_info;

namespace Tamsel {

// The two ends of a connection as civetweb describes them: enough to find its socket.
struct CivetwebConnectionEnds {
  int serverPort = 0;
  int clientPort = 0;
  std::string clientAddress;

  bool operator==(const CivetwebConnectionEnds&) const = default;
};

CivetwebConnectionEnds MakeCivetwebConnectionEnds(const mg_request_info& info);

// The descriptor of the server's socket of the connection with these ends in this process; -1 when
// there is none. Found through the kernel's tables and the descriptors' links in /proc: no
// descriptor is touched. The number stays that socket's only while the connection stays open.
int FindCivetwebConnectionDescriptor(const CivetwebConnectionEnds& ends);

// 1 while the client's side is open; 0 when the client closed or reset the connection, when its
// socket cannot be found or polled, or once the connection's server is being stopped. Never blocks
// and never consumes data. Call it on the worker thread that serves the connection.
int mg_tamsel_is_connection_alive(const mg_connection* connection);

// From here on every probe of a connection of `context` returns 0. Call it before mg_stop.
void mg_tamsel_mark_context_stopping(const mg_context* context);
// Forgets the mark once mg_stop has returned (the context's address may then be reused).
void mg_tamsel_forget_context(const mg_context* context);

}  // namespace Tamsel
