// Serving one accepted connection: read a request, dispatch it, answer, and
// again while the connection stays open (HTTP/1.1 keep-alive rules).
//
// Thread-safety: the coroutine runs on the socket's I/O thread; `routes` is
// only read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/internal/route_table.h"

namespace web {

// Requests are handled one after another, so pipelined ones are answered in
// order. Malformed requests, oversized headers or bodies are answered 400, 431
// or 413 here, a body under a transfer coding other than chunked 501, and the
// connection then closes; they never reach a handler. Routing answers (404,
// 405) read no body beyond the limit: a larger one is left unread and the
// connection closes after the answer. A handler's error is answered by the
// error handler; a handler that throws is an abrupt failure: the "http: panic
// serving" line goes to the error log and the connection closes unanswered.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             boost::asio::ip::tcp::endpoint peer,
                                             const RouteTable& routes);

}  // namespace web
