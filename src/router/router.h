// The route table entry and the assembly of the HTTP server from a table.
//
// Thread-safety: `ConfigureServer` runs once, before serving; the routes it
// registers are only read afterwards, from every I/O thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "web/request_context.h"
#include "web/server.h"

namespace router {

struct Route {
  web::Handler Controller;
  // Wrappers around Controller, the first listed outermost.
  std::vector<web::Middleware> Middleware;
  std::string Path;
  std::string Method;
};

// Registers every route in table order and returns the server, not yet
// listening, with an empty listen address.
std::unique_ptr<web::Server> ConfigureServer(const std::vector<Route>& routes);

}  // namespace router
