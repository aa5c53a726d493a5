// Blocking use of the database by a program outside the service's request path
// (the importer): dial once, then each operation takes a client of the pool for
// its scope and waits for the server on the calling thread. Failures carry the
// driver's text as the service words it.
//
// Thread-safety: a `BlockingDatabase` may be shared by threads; a
// `BlockingClient`, and a `BulkWrite` made with it, belong to one thread.
#pragma once

#include <bson/bson.h>

#include <functional>
#include <memory>
#include <string_view>

#include "errors/error.h"
#include "mongo/mongo.h"

namespace mongo {

class Lease;

// Takes each document that a read yields; a failure stops the read and is
// handed back as its outcome.
using OnDocument = std::function<errors::Error(const bson_t& doc)>;

class BlockingDatabase {
 public:
  // Dials `connectionString` and pings a server; blocks for up to the 10 s
  // server-selection time-out. The failure has the operator-facing text.
  static errors::Result<BlockingDatabase> Dial(std::string_view connectionString);

 private:
  friend class BlockingClient;
  explicit BlockingDatabase(std::shared_ptr<DB::Session> session) : session_(std::move(session)) {}
  std::shared_ptr<DB::Session> session_;
};

// A client of the database's pool for one scope, given back at its end. Making
// one waits while every client is out. Collections are of the default database.
class BlockingClient {
 public:
  explicit BlockingClient(const BlockingDatabase& db);
  ~BlockingClient();
  BlockingClient(const BlockingClient&) = delete;
  BlockingClient& operator=(const BlockingClient&) = delete;

  // Runs the write command `command` (createIndexes, ...) on the database.
  errors::Error WriteCommand(const bson_t& command) const;
  // Hands each document that a find of `filter` in `coll` yields to
  // `onDocument`; `opts` as the find command takes them (projection, sort,
  // limit) or null.
  errors::Error Find(std::string_view coll, const bson_t& filter, const bson_t* opts,
                     const OnDocument& onDocument) const;
  // Hands each document of the aggregation {pipeline: [...]} over `coll` to
  // `onDocument`.
  errors::Error Aggregate(std::string_view coll, const bson_t& pipeline,
                          const OnDocument& onDocument) const;
  errors::Error InsertOne(std::string_view coll, const bson_t& doc) const;

 private:
  friend class BulkWrite;
  std::unique_ptr<Lease> lease_;
};

// Writes to one collection, sent together in one round trip.
class BulkWrite {
 public:
  // With `ordered`, the server stops at the first write it refuses; otherwise
  // it tries every one.
  BulkWrite(const BlockingClient& client, std::string_view coll, bool ordered);
  ~BulkWrite();
  BulkWrite(const BulkWrite&) = delete;
  BulkWrite& operator=(const BulkWrite&) = delete;

  // Adds a write, or fails with the driver's text when the driver refuses the
  // document itself.
  errors::Error Insert(const bson_t& doc);
  errors::Error UpdateOne(const bson_t& selector, const bson_t& update);

  struct Outcome {
    errors::Error err;  // none when every write went through
    Document reply;     // the server's: counts (nInserted, nMatched, ...) and writeErrors
  };
  // Sends the writes added so far.
  Outcome Execute();

 private:
  class Operation;
  const BlockingClient& client_;
  std::unique_ptr<Operation> operation_;
};

}  // namespace mongo
