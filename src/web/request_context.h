// The per-request context handed to every middleware and handler: the
// request, a key/value store, the cancellation signal (as a `lookup::Context`)
// and the JSON answer. A connection has one, reset for each request, so
// nothing of an earlier request survives. Handlers and middleware run on the
// connection's I/O thread; they must never block it.
//
// Coroutine rules, for every coroutine of this code base (handlers,
// middleware, the lookup service, repositories, `fiber::Run`); this is their
// one home:
//  - A coroutine may take reference parameters (`RequestContext&`, `const Filter&`)
//    only because every call is awaited at once: `co_await f(x)`, never an
//    awaitable kept for later, so the referenced objects outlive the call.
//  - GCC 12 miscompiles temporaries in the arguments of a co_await call: it
//    destroys braced temporaries twice and corrupts lambdas with owning
//    captures built there. Name such arguments as locals first
//    (`const Answer a{...}; co_await c.Json(200, a);`).
//  - Never co_await inside ?: (GCC 12 mishandles the temporaries there);
//    use if/else.
//
// Thread-safety: one request uses a context at a time; the key/value store is
// guarded by a reader-writer lock.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "json/writer.h"
#include "lookup/context.h"
#include "web/query.h"

namespace web {

class RequestContext;

// The body of a failure's answer: {"message": text}, written by the error
// handler and by handlers that answer a failure themselves.
struct MessageBody {
  std::string_view message;
};
inline void ToJson(json::Writer& w, const MessageBody& body) {
  w.BeginObject();
  w.Key("message");
  w.String(body.message);
  w.EndObject();
}

// A handler answers a request; it returns an error, or none on success.
using Handler = std::function<boost::asio::awaitable<errors::Error>(RequestContext&)>;
// A middleware wraps a handler in another handler.
using Middleware = std::function<Handler(Handler)>;

class RequestContext {
 public:
  virtual ~RequestContext() = default;

  virtual std::string_view Method() const = 0;
  // A request header by case-insensitive name; nullopt when absent.
  virtual std::optional<std::string_view> Header(std::string_view name) const = 0;
  // The declared Content-Length; nullopt when the length was not declared
  // (chunked body) - and 0 when there is no body at all.
  virtual std::optional<uint64_t> ContentLength() const = 0;
  virtual std::string_view Body() const = 0;

  // The parsed query; parsed once per request.
  virtual const QueryParams& Query() = 0;

  // The key/value store of this request.
  virtual void Set(std::string_view key, std::any value) = 0;
  // The value under `key`; an empty std::any when unset in this request.
  virtual std::any Get(std::string_view key) const = 0;
  // Calls `read` with the value under `key` (nullptr when unset) while the
  // store is locked for reading, so that the caller copies only what it
  // keeps; `read` must not use the store. This default copies via `Get`.
  virtual void Read(std::string_view key, const std::function<void(const std::any*)>& read) const {
    const std::any value = Get(key);
    read(value.has_value() ? &value : nullptr);
  }

  // The request's lookup context: no values, the request's cancellation signal.
  virtual const lookup::Context& LookupContext() const = 0;

  // Writes a JSON answer (see `Json`). `body` holds the encoded value.
  virtual boost::asio::awaitable<errors::Error> SendJson(int status, std::string& body) = 0;
  // Sends the status alone, without body or Content-Type.
  virtual boost::asio::awaitable<errors::Error> SendStatus(int status) = 0;

  virtual bool Committed() const = 0;
  // Whether the query holds a parameter named exactly "pretty".
  bool Pretty() { return Query().Has("pretty"); }

  // Encodes `value` (indented when the query asks for "pretty"), appends a
  // line feed and writes the answer with `status` in one write. An encoding
  // failure is returned before anything is sent.
  template <class T>
  boost::asio::awaitable<errors::Error> Json(int status, const T& value) {
    if (errors::Error err = EncodeJson(value)) co_return err;
    co_return co_await SendEncodedJson(status);
  }

  // The two halves of `Json`, for a handler that frees what it encoded
  // before the answer is written, so that an answer waiting for a slow
  // client holds only its bytes. `SendEncodedJson` sends what the last
  // `EncodeJson` encoded.
  template <class T>
  errors::Error EncodeJson(const T& value) {
    std::string& body = ResponseBuffer();
    body.clear();
    if (errors::Error err = json::Encode(body, value, Pretty())) return err;
    body.push_back('\n');
    return {};
  }
  boost::asio::awaitable<errors::Error> SendEncodedJson(int status) {
    return SendJson(status, ResponseBuffer());
  }

 protected:
  // A buffer reused between answers of one connection.
  virtual std::string& ResponseBuffer() = 0;
};

}  // namespace web
