// The process-wide MongoDB connection handle over the official C driver:
// `InitMongo` dials once, `FindWithQueryAll` runs a query on a fiber of the
// caller's I/O thread, which never waits on the database.
//
// Thread-safety: `instance` is written once before serving and only read
// afterwards; `FindWithQueryAll` may be called concurrently.
#pragma once

#include <bson/bson.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace mongo {

// The storage error record. Its text is "Msg: <Message>   DevMsg: <DevMessage>\n".
class Error final : public errors::Failure {
 public:
  Error(std::string code, std::string message, std::string devMessage)
      : Code(std::move(code)), Message(std::move(message)), DevMessage(std::move(devMessage)) {}
  std::string Text() const override;

  std::string Code;
  std::string Message;
  std::string DevMessage;
};

// Code "1", Message "Mongo is not Connected"; every not-connected failure is
// this same value.
extern const errors::Error IsNotConnected;

struct DocumentDeleter {
  void operator()(bson_t* doc) const { bson_destroy(doc); }
};
// A document owned by its holder.
using Document = std::unique_ptr<bson_t, DocumentDeleter>;

// `InitMongo` dials once at start-up and stores the handle in `instance`.
// A `DB` wraps one client pool (the shared connection state); every query
// takes its own client (the per-query copy of the root handle) and gives it
// back on every way out. Clients left unused after a burst are freed later
// by a timer on the loop of the query that gave one back.
//
// `FindWithQueryAll` takes a client (waiting its turn, without a thread or a
// stack, while every client is out), then runs the whole query (choose the
// server, find, every batch, decoding) on a fiber on the caller's I/O
// thread, whose waits go to the thread's event loop (fiber/fiber.h). The
// caller's coroutine resumes on its own executor when done; no I/O thread
// ever waits on the database. When no stack or thread can be had for it, the
// query fails with a text that says so and nothing else is affected.
class DB {
 public:
  struct Session;  // the root handle (driver pool); absent means not connected

  DB() = default;  // not connected
  explicit DB(std::shared_ptr<Session> sess) : sess_(std::move(sess)) {}

  // Runs a find with `filter` (and skip 0) on `coll` of the default database
  // and hands every delivered document, in order, to `onDocument`. Returns
  // the first error met, or none.
  boost::asio::awaitable<errors::Error> FindAll(std::string coll, const bson_t& filter,
                                                std::function<void(const bson_t&)> onDocument);

  // Decodes every document with `decode` into the list that `destination`
  // then holds (replacing its content). When nothing is delivered
  // `destination` is left as it was (an absent list stays absent).
  template <class List>
  boost::asio::awaitable<errors::Error> FindWithQueryAll(std::string coll, const bson_t& filter,
                                                         std::optional<List>& destination,
                                                         void (*decode)(const bson_t&, List&)) {
    std::optional<List> read;
    // Named, not built inside the co_await expression (coroutine rules:
    // web/request_context.h).
    std::function<void(const bson_t&)> onDocument = [&read, decode](const bson_t& doc) {
      if (!read) read.emplace();
      decode(doc, *read);
    };
    errors::Error err = co_await FindAll(std::move(coll), filter, std::move(onDocument));
    if (read) destination = std::move(read);
    co_return err;
  }

 private:
  std::shared_ptr<Session> sess_;
};

// Dials `uri` (10 s time-out) and pings a server; the new handle, or the error.
errors::Result<std::shared_ptr<DB>> NewConnection(std::string_view uri);

// Dials and stores the handle in `instance`; on failure writes the panic
// record "DB init false with err: <text>" and the process ends.
void InitMongo(std::string_view uri);

// The process-wide handle; null until InitMongo succeeds.
extern std::shared_ptr<DB> instance;

}  // namespace mongo
