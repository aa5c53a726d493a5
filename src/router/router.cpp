#include "router/router.h"

namespace router {
namespace {

std::string NormalizePath(const std::string& path) {
  if (path.empty()) return "/";
  if (path.front() != '/') return "/" + path;
  return path;
}

// The chain is built anew for every request, each middleware asked for its
// wrapper then, the last listed innermost.
web::Handler ChainFor(const Route& route) {
  // A coroutine, so that `chain` (which owns the wrappers' captures) lives
  // until the request is answered.
  return [controller = route.Controller, middleware = route.Middleware](
             web::RequestContext& c) -> boost::asio::awaitable<errors::Error> {
    web::Handler chain = controller;
    for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) chain = (*it)(chain);
    co_return co_await chain(c);
  };
}

}  // namespace

std::unique_ptr<web::Server> ConfigureServer(const std::vector<Route>& routes) {
  auto server = std::make_unique<web::Server>();
  for (const Route& route : routes)
    server->Add(route.Method, NormalizePath(route.Path), ChainFor(route));
  return server;
}

}  // namespace router
