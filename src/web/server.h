// The HTTP/1.x server: routing of literal paths by method, per-route handler
// chains, the central error handler, the start-up output, and serving.
//
// I/O threads, one per CPU that the process may use (internal/cpus.h), each
// run an event loop; the calling thread runs a loop that only accepts and
// hands connections to them in turn; every accepted connection is one
// coroutine. Build the server, add routes, set the address,
// then call `Start` from the main thread; it returns only when listening or
// accepting fails.
//
// Thread-safety: `Add` and `SetAddress` only before `Start`.
#pragma once

#include <memory>
#include <string>

#include "errors/error.h"
#include "web/request_context.h"

namespace web {

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers `handler` for `method` on the literal `path`.
  void Add(std::string method, std::string path, Handler handler);
  // host:port; empty host means all interfaces, empty address an OS-chosen port.
  void SetAddress(std::string address);

  // Prints the banner, listens, opens the event loops, prints "⇨ http server
  // started on <addr>" and serves. Returns the error that ended serving, or
  // that kept it from starting (the address, too few descriptors for the
  // loops); nothing is thrown.
  errors::Error Start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
