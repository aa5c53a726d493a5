// Opening the listening socket from a "host:port" address, with failure texts
// like "listen tcp: address 2550: missing port in address" or "listen tcp
// 127.0.0.1:2550: bind: address already in use".
//
// Thread-safety: `Listen` may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "errors/error.h"

namespace web {

struct Listener {
  int fd = -1;          // listening, close-on-exec, owned by the caller
  std::string address;  // bound host:port as the system reports it, e.g. "[::]:2550"
};

// An empty host means all interfaces: dual-stack IPv6 ([::], IPv4 mapped)
// where the system has IPv6, else 0.0.0.0. An empty address, like an empty
// port, lets the system choose the port. A host name is resolved, its IPv4
// address preferred. The socket has SO_REUSEADDR (TIME_WAIT does not block a
// restart) but not SO_REUSEPORT, so a port already listened on is a failure.
errors::Result<Listener> Listen(std::string_view address);

// `addr` as host:port, IPv6 hosts in brackets; an IPv4-mapped IPv6 address
// is written as its IPv4 host.
std::string FormatAddress(const sockaddr* addr);

// The system's text for `err` as written in network error texts, lower case
// first: "address already in use".
std::string NetworkErrnoText(int err);

}  // namespace web
