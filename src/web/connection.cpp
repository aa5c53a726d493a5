#include "web/internal/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>

#include "logging/stack.h"
#include "web/internal/connection_request_context.h"
#include "web/internal/listen.h"
#include "web/internal/output.h"
#include "web/internal/path.h"
#include "web/status_error.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// While a body is read, the read buffer holds only the framing element being
// read: a chunk-size line with its extensions, or the trailer section. Either
// longer than this is refused, so a line that never ends costs no memory.
constexpr size_t kFramingLimit = 16 << 10;
constexpr size_t kMaxStackTrace = 64 << 10;
// How long a closing connection still reads what the client sends, so that
// unread input does not reset the connection before the client has our answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// The central error handler: a status error (or the status error inside it)
// gives code and message; any other error is 500 "Internal Server Error".
asio::awaitable<void> HandleError(ConnectionRequestContext& c, const errors::Error& err) {
  const StatusError* status = err.As<StatusError>();
  if (status != nullptr) {
    if (const StatusError* inner = status->inner().As<StatusError>()) status = inner;
  }
  const int code = status != nullptr ? status->code() : 500;
  const std::string_view message = status != nullptr ? std::string_view(status->message())
                                                     : std::string_view("Internal Server Error");
  if (c.Committed()) co_return;
  // No co_await inside ?: (coroutine rules: web/request_context.h).
  errors::Error sendErr;
  if (c.Method() == "HEAD") {
    sendErr = co_await c.SendStatus(code);
  } else {
    sendErr = co_await c.Json(code, MessageBody{message});
  }
  if (sendErr) LogError(sendErr.Text());
}

std::string EndpointText(const tcp::endpoint& peer) { return FormatAddress(peer.data()); }

// Reads and drops input until the client closes or kLingerTime passes.
asio::awaitable<void> Drain(tcp::socket& socket) {
  char sink[4096];
  for (;;) {
    const auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
    if (ec) co_return;
  }
}

asio::awaitable<void> CloseGracefully(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor(), kLingerTime);
  co_await (Drain(socket) || timer.async_wait(kAwait));
  socket.close(ignored);
}

// The answer to a request this layer refuses, as Go-style plain text.
asio::awaitable<void> Refuse(tcp::socket& socket, std::string_view statusLine) {
  std::string answer = "HTTP/1.1 ";
  answer.append(statusLine);
  answer += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  answer += std::to_string(statusLine.size());
  answer += "\r\n\r\n";
  answer.append(statusLine);
  const auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), kAwait);
  if (!ec) co_await CloseGracefully(socket);
}

// Whether the framing element left unread in `pending` when the body's read
// buffer overflowed is the trailer section: the last-chunk line ("0" and
// perhaps extensions) is then whole, since any other whole chunk-size line
// would have been consumed.
bool InTrailers(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the last chunk's data
  return pending.starts_with('0') && pending.find("\r\n") != std::string_view::npos;
}

// Whether the request line in `pending`, refused for its version, names a
// well-formed version of a major number above 1 (HTTP/2.0, also in the HTTP/2
// connection preface "PRI * HTTP/2.0"). The parser reads a header only once
// it is whole, so the request line is complete when the version is refused.
bool NewerMajorVersion(std::string_view pending) {
  const std::string_view line = pending.substr(0, pending.find("\r\n"));
  const std::string_view version = line.substr(line.rfind(' ') + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) &&
         version[5] >= '2' && version[6] == '.' && digit(version[7]);
}

std::string_view RefusalFor(const boost::system::error_code& ec, std::string_view pending) {
  constexpr std::string_view kTooLarge = "431 Request Header Fields Too Large";
  if (ec == http::error::header_limit) return kTooLarge;
  if (ec == http::error::bad_version && NewerMajorVersion(pending)) {
    return "505 HTTP Version Not Supported";
  }
  if (ec == http::error::body_limit) return "413 Request Entity Too Large";
  if (ec == http::error::buffer_overflow && InTrailers(pending)) return kTooLarge;
  return "400 Bad Request";
}

std::string_view Pending(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Whether a read failure is the client going away rather than a bad request.
bool ClientGone(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec.category() != http::make_error_code(http::error::end_of_stream).category();
}

bool ExpectsContinue(const Request& request) {
  const auto expect = request.Header("Expect");
  return request.Version() == 11 && expect && boost::beast::iequals(*expect, "100-continue");
}

class Connection {
 public:
  Connection(tcp::socket socket, tcp::endpoint peer, const RouteTable& routes)
      : socket_(std::move(socket)), peer_(peer), routes_(routes), context_(socket_, peer_) {}

  asio::awaitable<void> Run() {
    for (;;) {
      RequestParser parser(request_);
      const auto [headerEc, n] = co_await http::async_read_header(socket_, buffer_, parser, kAwait);
      if (headerEc) {
        co_await RefuseUnlessGone(headerEc);
        co_return;
      }
      if (parser.CodingNotImplemented()) {
        co_await Refuse(socket_, "501 Not Implemented");
        co_return;
      }
      const auto target = SplitTarget(request_.Target());
      const auto path = target ? RoutingPath(target->path, pathScratch_) : std::nullopt;
      const bool routable = path && !(request_.Version() == 11 && !request_.Header("Host"));
      std::optional<errors::Result<const Handler*>> route;
      if (routable) route = routes_.Find(request_.Method(), *path);
      // Routing answers (404, 405) need no body, so one too large for the limit
      // is left unread, and so is one that the client holds back until it gets
      // "100 Continue", which it then never gets; the connection closes after
      // the answer.
      const bool routingAnswer = route && !route->ok();
      bool bodyLeftUnread = false;
      if (!parser.is_done() && routingAnswer && ExpectsContinue(request_)) {
        bodyLeftUnread = true;
      } else if (!parser.is_done()) {
        const boost::system::error_code ec = co_await ReadBody(parser);
        if (ec == http::error::body_limit && routingAnswer) {
          bodyLeftUnread = true;
        } else if (ec) {
          co_await RefuseUnlessGone(ec);
          co_return;
        }
      }
      if (!routable) {
        co_await Refuse(socket_, "400 Bad Request");
        co_return;
      }
      const bool keepAlive = parser.keep_alive() && !bodyLeftUnread;
      std::optional<uint64_t> contentLength;
      if (!parser.chunked()) contentLength = parser.content_length().value_or(0);
      context_.Reset(request_, target->query, keepAlive, contentLength);

      if (!co_await Dispatch(*route)) co_return;
      if (context_.WriteFailed()) co_return;
      ReleaseLarge();
      if (!keepAlive) {
        co_await CloseGracefully(socket_);
        co_return;
      }
    }
  }

 private:
  // Reads the rest of the body, after "100 Continue" when the client waits
  // for it. A body beyond kBodyLimit fails with http::error::body_limit: at
  // once when its Content-Length says so, a chunked one when it grows past
  // it. The parser consumes body bytes as they come, so the buffer only ever
  // holds an unfinished framing element, bounded by kFramingLimit (or by
  // what came with the header, when that is more).
  asio::awaitable<boost::system::error_code> ReadBody(RequestParser& parser) {
    if (parser.content_length().value_or(0) > kBodyLimit) co_return http::error::body_limit;
    if (ExpectsContinue(request_)) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwait);
      if (ec) co_return ec;
    }
    parser.body_limit(kBodyLimit);
    buffer_.max_size(std::max(kFramingLimit, buffer_.size()));
    const auto [ec, n] = co_await http::async_read(socket_, buffer_, parser, kAwait);
    buffer_.max_size(std::numeric_limits<size_t>::max());
    co_return ec;
  }

  // Answers a request that could not be read, unless the client went away.
  asio::awaitable<void> RefuseUnlessGone(const boost::system::error_code& ec) {
    if (!ClientGone(ec)) co_await Refuse(socket_, RefusalFor(ec, Pending(buffer_)));
  }

  // Frees what one large request grew, so that an idle connection holds
  // little whatever it carried before.
  void ReleaseLarge() {
    request_.ReleaseLarge(kIdleBufferCapacity);
    if (pathScratch_.capacity() > kIdleBufferCapacity) std::string().swap(pathScratch_);
    // Bytes of a pipelined request stay; the room around them goes.
    if (buffer_.capacity() > kIdleBufferCapacity && buffer_.size() <= kIdleBufferCapacity) {
      buffer_.shrink_to_fit();
    }
  }

  // Answers the current request by its route: the handler, or the routing
  // answer; false after an abrupt failure, when the connection has been
  // closed without an answer.
  asio::awaitable<bool> Dispatch(const errors::Result<const Handler*>& handler) {
    bool panicked = false;
    std::string failure;
    try {
      errors::Error err = handler.error();
      if (handler.ok()) err = co_await (**handler)(context_);
      if (err) {
        co_await HandleError(context_, err);
      } else if (!context_.Committed()) {
        if (errors::Error sendErr = co_await context_.SendStatus(200)) LogError(sendErr.Text());
      }
    } catch (const std::exception& e) {
      panicked = true;
      failure = e.what();
    } catch (...) {
      panicked = true;
      failure = "unknown exception";
    }
    context_.Finish();
    // What the request logged after its answer waits for room in the log too.
    if (!panicked) {
      if (context_.LogFull()) co_await context_.AwaitLogRoom();
      co_return true;
    }
    ErrorLog("http: panic serving " + EndpointText(peer_) + ": " + failure + "\n" +
             logging::StackText(kMaxStackTrace));
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (context_.LogFull()) co_await context_.AwaitLogRoom();
    co_return false;
  }

  tcp::socket socket_;
  tcp::endpoint peer_;
  const RouteTable& routes_;
  boost::beast::flat_buffer buffer_;
  Request request_;
  std::string pathScratch_;
  ConnectionRequestContext context_;
};

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, tcp::endpoint peer,
                                      const RouteTable& routes) {
  // This frame is allocated by the accepting thread, the connection's state
  // here, by its I/O thread: what the accepting thread keeps of a connection
  // (the socket's reactor entry, kept for reuse) then lies close together
  // instead of between large blocks that, once freed, it would keep from
  // going back to the system.
  const auto connection = std::make_unique<Connection>(std::move(socket), peer, routes);
  co_await connection->Run();
}

}  // namespace web
