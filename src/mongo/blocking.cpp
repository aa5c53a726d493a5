/*
 * Runs driver commands and waits for them on the calling thread. A database holds the dialled
 * session, and a client leases one driver client from it for its own lifetime. Reads open a cursor
 * and pass through `Drain`; single writes go out at once, while bulk writes queue up until
 * `Execute` sends them. A bulk write refers to the client it was made with, so that client must
 * outlive it.
 */
#include "mongo/blocking.h"

#include <mongoc/mongoc.h>

#include <string>
#include <utility>

#include "mongo/internal/dial.h"
#include "mongo/internal/handles.h"
#include "mongo/internal/lease.h"

namespace mongo {
namespace {

// Hands every document of `cursor` to `onDocument`, then the cursor's failure.
errors::Error Drain(const Lease& lease, const Cursor& cursor, const OnDocument& onDocument) {
  const bson_t* doc = nullptr;
  // The document belongs to the cursor and is good only until the next step, so a callback that
  // keeps data must copy it.
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (errors::Error err = onDocument(*doc)) return err;
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  // The loop ends the same way at the last document and on a failure; only this check tells them
  // apart. The cursor owns `reply`, so it is not destroyed here.
  if (mongoc_cursor_error_document(cursor.get(), &error, &reply)) {
    return lease.Failure(error, reply);
  }
  return {};
}

}  // namespace

errors::Result<BlockingDatabase> BlockingDatabase::Dial(std::string_view connectionString) {
  ASSIGN_OR_RETURN(auto session, mongo::Dial(connectionString));
  return BlockingDatabase(std::move(session));
}

BlockingClient::BlockingClient(const BlockingDatabase& db)
    : lease_(std::make_unique<Lease>(*db.session_)) {}

BlockingClient::~BlockingClient() = default;

errors::Error BlockingClient::WriteCommand(const bson_t& command) const {
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_client_write_command_with_opts(
      lease_->client(), lease_->database().c_str(), &command, nullptr, &reply, &error);
  errors::Error err;
  if (!ok) err = lease_->Failure(error, &reply);
  // The driver sets up `reply` on success and failure alike, so both paths free it, after
  // `Failure` has read it.
  bson_destroy(&reply);
  return err;
}

errors::Error BlockingClient::Find(std::string_view coll, const bson_t& filter, const bson_t* opts,
                                   const OnDocument& onDocument) const {
  const Collection collection = lease_->collection(coll);
  // A find that cannot start still yields a cursor, which carries the error for `Drain` to report.
  const Cursor cursor(mongoc_collection_find_with_opts(collection.get(), &filter, opts, nullptr));
  return Drain(*lease_, cursor, onDocument);
}

errors::Error BlockingClient::Aggregate(std::string_view coll, const bson_t& pipeline,
                                        const OnDocument& onDocument) const {
  const Collection collection = lease_->collection(coll);
  const Cursor cursor(mongoc_collection_aggregate(collection.get(), MONGOC_QUERY_NONE, &pipeline,
                                                  nullptr, nullptr));
  return Drain(*lease_, cursor, onDocument);
}

errors::Error BlockingClient::InsertOne(std::string_view coll, const bson_t& doc) const {
  const Collection collection = lease_->collection(coll);
  bson_error_t error;
  if (!mongoc_collection_insert_one(collection.get(), &doc, nullptr, nullptr, &error)) {
    return lease_->Failure(error, nullptr);
  }
  return {};
}

class BulkWrite::Operation {
 public:
  Operation(const Lease& lease, std::string_view coll, bool ordered)
      : collection_(lease.collection(coll)) {
    bson_t opts = BSON_INITIALIZER;
    BSON_APPEND_BOOL(&opts, "ordered", ordered);
    bulk_ = mongoc_collection_create_bulk_operation_with_opts(collection_.get(), &opts);
    bson_destroy(&opts);
  }
  // This body runs before the members are destroyed, so the bulk operation goes while its
  // collection handle still exists.
  ~Operation() { mongoc_bulk_operation_destroy(bulk_); }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  mongoc_bulk_operation_t* get() const { return bulk_; }

 private:
  Collection collection_;
  mongoc_bulk_operation_t* bulk_ = nullptr;
};

BulkWrite::BulkWrite(const BlockingClient& client, std::string_view coll, bool ordered)
    : client_(client), operation_(std::make_unique<Operation>(*client.lease_, coll, ordered)) {}

BulkWrite::~BulkWrite() = default;

errors::Error BulkWrite::Insert(const bson_t& doc) {
  bson_error_t error;
  if (!mongoc_bulk_operation_insert_with_opts(operation_->get(), &doc, nullptr, &error)) {
    // The driver refused the document locally and there is no server reply, so its message is used
    // directly.
    return errors::Error::New(error.message);
  }
  return {};
}

errors::Error BulkWrite::UpdateOne(const bson_t& selector, const bson_t& update) {
  bson_error_t error;
  if (!mongoc_bulk_operation_update_one_with_opts(operation_->get(), &selector, &update, nullptr,
                                                  &error)) {
    return errors::Error::New(error.message);
  }
  return {};
}

BulkWrite::Outcome BulkWrite::Execute() {
  bson_t reply;
  bson_error_t error;
  // The driver returns the ID of the server used, or 0 on failure. Executing with no writes added
  // is also a failure.
  const bool ok = mongoc_bulk_operation_execute(operation_->get(), &reply, &error) != 0;
  // The initialisers run left to right, both before `reply` is destroyed. The outcome gets its own
  // copy, so counts and write errors can be read even after a failure.
  Outcome outcome{ok ? errors::Error() : client_.lease_->Failure(error, &reply),
                  Document(bson_copy(&reply))};
  bson_destroy(&reply);
  return outcome;
}

}  // namespace mongo
