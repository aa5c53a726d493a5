/*
 * Compares planned records with a collection and writes the differences, calling the MongoDB C
 * driver directly. `ReadStored` loads a date range into a map by record key, `Compare` turns plan
 * and map into lists of plan indices, and `Apply` sends the inserts, then the updates, in batches.
 * The indices hold only for the plan they were made from, so `Compare`, `Count` and `Apply` must
 * get the same one. Calls that reach the database take a client from the session's pool, and
 * driver errors pass through `Failed` to become `Unavailable`.
 */
#include "importer/writer.h"

#include <mongoc/mongoc.h>

#include <memory>

#include "importer/failure.h"
#include "store/currency.h"

namespace importer {
namespace {

using mongo::Collection;
using mongo::Cursor;
using Bulk =
    std::unique_ptr<mongoc_bulk_operation_t,
                    mongo::DriverDeleter<mongoc_bulk_operation_t, mongoc_bulk_operation_destroy>>;
using Database = std::unique_ptr<mongoc_database_t,
                                 mongo::DriverDeleter<mongoc_database_t, mongoc_database_destroy>>;
using Document = std::unique_ptr<bson_t, mongo::DriverDeleter<bson_t, bson_destroy>>;

// A document built in place and destroyed at the end of its scope.
struct LocalDocument {
  LocalDocument() { bson_init(&doc); }
  ~LocalDocument() { bson_destroy(&doc); }
  // A copy would share the heap buffer a `bson_t` may own, and both destructors would free it.
  LocalDocument(const LocalDocument&) = delete;
  LocalDocument& operator=(const LocalDocument&) = delete;
  bson_t doc;
};

void AppendText(bson_t* doc, const char* key, const std::string& text) {
  // The text goes in with its length, so a zero byte inside it does not cut it short; -1 lets the
  // driver measure the zero-terminated key.
  bson_append_utf8(doc, key, -1, text.data(), static_cast<int>(text.size()));
}

// `reply` may be null, as it is for calls that give back no server reply.
errors::Error Failed(const mongo::DB::Session& session, const bson_error_t& error,
                     const bson_t* reply) {
  return UnavailableError(session.Failure(error, reply).Text());
}

// Reads int32, int64 and double alike, as servers differ in what they send; a missing key gives 0.
int64_t Int64In(const bson_t& reply, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &reply, key) ? bson_iter_as_int64(&it) : 0;
}

// The stored (char_code, date) pairs held by more than one record, as
// "USD 20261030 (2 records)", at most five of them.
std::string Duplicates(const Collection& collection) {
  // `$sum` of 1 counts the records of each (char_code, date) group, `$match` keeps groups of two
  // or more, and the sort comes before the limit so that the five shown are the first by code and
  // date.
  Document pipeline(
      BCON_NEW("pipeline", "[",  //
               "{", "$group", "{", "_id", "{", "char_code", BCON_UTF8("$char_code"), "date",
               BCON_UTF8("$date"), "}", "count", "{", "$sum", BCON_INT32(1), "}", "}", "}",  //
               "{", "$match", "{", "count", "{", "$gt", BCON_INT32(1), "}", "}", "}", "{", "$sort",
               "{", "_id.char_code", BCON_INT32(1), "_id.date", BCON_INT32(1), "}", "}",  //
               "{", "$limit", BCON_INT32(5), "}", "]"));
  Cursor cursor(mongoc_collection_aggregate(collection.get(), MONGOC_QUERY_NONE, pipeline.get(),
                                            nullptr, nullptr));
  std::string list;
  const bson_t* doc = nullptr;
  // The cursor owns `doc` and may reuse it at the next step, so what is needed is copied into
  // `list` within the loop. If the cursor yields nothing, the list stays empty and `EnsureIndexes`
  // reports the index's own error.
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    model::Valute key;
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &length, &data);
      bson_t group;
      // `group` is a view into `doc` and has nothing of its own to destroy.
      if (bson_init_static(&group, data, length)) store::DecodeBson(group, key);
    }
    list += (list.empty() ? "" : ", ") + key.CharCode + " " + std::to_string(key.Date) + " (" +
            std::to_string(Int64In(*doc, "count")) + " records)";
  }
  return list;
}

}  // namespace

errors::Result<bool> CollectionExists(const mongo::DB::Session& session, std::string_view coll) {
  // Declared before the handles made from it. Locals are destroyed in reverse order, so those
  // handles are gone before the client is; the functions below keep the same order.
  mongo::PooledClient client(session.pool);
  const Database database(mongoc_client_get_database(client.get(), session.database.c_str()));
  const std::string name(coll);
  bson_error_t error;
  const bool exists = mongoc_database_has_collection(database.get(), name.c_str(), &error);
  // The driver returns false both for a missing collection and for a failed request; a non-zero
  // code tells the failure apart.
  if (!exists && error.code != 0) return Failed(session, error, nullptr);
  return exists;
}

// Creates the unique index on (char_code, date) first, then the one on the date. An index that
// already exists with the same name and keys is left as it is, so repeated calls do no harm. The
// first failure ends the loop, so a blocked unique index leaves the second one unmade.
errors::Error EnsureIndexes(const mongo::DB::Session& session, std::string_view coll) {
  mongo::PooledClient client(session.pool);
  const std::string name(coll);
  // One command per index: some servers fail a command that lists several indexes that all exist.
  const Document commands[] = {
      Document(BCON_NEW("createIndexes", BCON_UTF8(name.c_str()), "indexes", "[", "{", "key", "{",
                        "char_code", BCON_INT32(1), "date", BCON_INT32(1), "}", "name",
                        BCON_UTF8("char_code_1_date_1"), "unique", BCON_BOOL(true), "}", "]")),
      Document(BCON_NEW("createIndexes", BCON_UTF8(name.c_str()), "indexes", "[", "{", "key", "{",
                        "date", BCON_INT32(1), "}", "name", BCON_UTF8("date_1"), "}", "]")),
  };
  for (const Document& command : commands) {
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_client_write_command_with_opts(client.get(), session.database.c_str(),
                                                          command.get(), nullptr, &reply, &error);
    errors::Error err;
    if (!ok) {
      // Servers word a unique index that stored duplicates block differently (not every one
      // with the duplicate-key code), so the duplicates are looked for whenever it fails.
      const Collection collection(
          mongoc_client_get_collection(client.get(), session.database.c_str(), name.c_str()));
      const std::string duplicates = Duplicates(collection);
      err = duplicates.empty()
                ? Failed(session, error, &reply)
                : UnavailableError(name +
                                   " holds records that share (char_code, date), so the "
                                   "unique index cannot be made; remove the extra ones and "
                                   "import again: " +
                                   duplicates);
    }
    // The driver fills in `reply` on success and on failure, so it is destroyed on both paths,
    // after `Failed` has read it and before the early return.
    bson_destroy(&reply);
    if (err) return err;
  }
  return {};
}

errors::Result<StoredRecords> ReadStored(const mongo::DB::Session& session, std::string_view coll,
                                         int64_t firstDate, int64_t lastDate) {
  mongo::PooledClient client(session.pool);
  const std::string name(coll);
  const Collection collection(
      mongoc_client_get_collection(client.get(), session.database.c_str(), name.c_str()));
  // Both bounds are inclusive, over integer dates such as 20261030.
  Document filter(
      BCON_NEW("date", "{", "$gte", BCON_INT64(firstDate), "$lte", BCON_INT64(lastDate), "}"));
  // Fetches just the fields that identify and compare a record. `_id` has to be excluded by name,
  // as MongoDB returns it by default.
  Document opts(BCON_NEW("projection", "{", "_id", BCON_INT32(0), "name", BCON_INT32(1),
                         "char_code", BCON_INT32(1), "nominal", BCON_INT32(1), "date",
                         BCON_INT32(1), "value", BCON_INT32(1), "}"));
  const Cursor cursor(
      mongoc_collection_find_with_opts(collection.get(), filter.get(), opts.get(), nullptr));
  StoredRecords stored;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    model::Valute record;
    store::DecodeBson(*doc, record);
    // The key is made before the record is moved away, since it is read from it. If two documents
    // share a key, the later one replaces the earlier in the map.
    std::string key = RecordKey(record);
    stored.insert_or_assign(std::move(key), std::move(record));
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  // `mongoc_cursor_next` returns false at the end and on an error alike. Without this check a read
  // cut short would pass for a full one, and `Compare` would take the unread records for new. The
  // cursor owns `reply`, so it is not destroyed here.
  if (mongoc_cursor_error_document(cursor.get(), &error, &reply)) {
    return Failed(session, error, reply);
  }
  return stored;
}

// A key missing from the map makes an insert, a record for which `SameRate` is false makes an
// update, and one that matches is in neither list.
Changes Compare(const std::vector<Planned>& plan, const StoredRecords& stored) {
  Changes changes;
  for (size_t i = 0; i < plan.size(); ++i) {
    const auto it = stored.find(RecordKey(plan[i].record()));
    if (it == stored.end()) {
      changes.inserts.push_back(i);
    } else if (!SameRate(it->second, plan[i].record())) {
      changes.updates.push_back(i);
    }
  }
  return changes;
}

// Starts with every record as unchanged and then moves the changed ones: four records with one
// insert and one update end as 2 unchanged, 1 inserted and 1 updated. Each `source` in the plan
// must be a valid position in `tallies`, whose numbers are added to, not reset.
void Count(const std::vector<Planned>& plan, const Changes& changes, std::vector<Tally>& tallies) {
  for (const Planned& p : plan) ++tallies[p.source].unchanged;
  for (size_t i : changes.inserts) {
    --tallies[plan[i].source].unchanged;
    ++tallies[plan[i].source].inserted;
  }
  for (size_t i : changes.updates) {
    --tallies[plan[i].source].unchanged;
    ++tallies[plan[i].source].updated;
  }
}

Written Apply(const mongo::DB::Session& session, std::string_view coll,
              const std::vector<Planned>& plan, const Changes& changes,
              const std::function<void(uint64_t)>& onProgress) {
  mongo::PooledClient client(session.pool);
  const std::string name(coll);
  const Collection collection(
      mongoc_client_get_collection(client.get(), session.database.c_str(), name.c_str()));
  // Shared by both passes through the lambda's reference capture, so the total runs on: 1,500
  // inserts and 200 updates report 1000, 1500 and 1700.
  Written written;

  // One ordered bulk operation per batch; `add` appends record i to it.
  auto run = [&](const std::vector<size_t>& indices, const char* countKey,
                 auto&& add) -> errors::Error {
    for (size_t begin = 0; begin < indices.size(); begin += kBatchSize) {
      const size_t end = std::min(indices.size(), begin + kBatchSize);
      // Null options leave the driver's default, an ordered operation: the server stops at the
      // first write that fails and skips the rest of the batch.
      Bulk bulk(mongoc_collection_create_bulk_operation_with_opts(collection.get(), nullptr));
      for (size_t k = begin; k < end; ++k) add(bulk.get(), plan[indices[k]].record());
      bson_t reply;
      bson_error_t error;
      // The driver returns the id of the server used, or 0 on failure.
      const bool ok = mongoc_bulk_operation_execute(bulk.get(), &reply, &error) != 0;
      // A failed batch may have been written in part, so its share comes from the server's reply
      // under `countKey`.
      written.records += ok ? end - begin : static_cast<uint64_t>(Int64In(reply, countKey));
      // The error is built while `reply` is still alive, because `Failed` reads it; the next line
      // then frees it on either path.
      errors::Error err = ok ? errors::Error() : Failed(session, error, &reply);
      bson_destroy(&reply);
      if (err) return err;
      onProgress(written.records);
    }
    return {};
  };

  written.err =
      run(changes.inserts, "nInserted", [](mongoc_bulk_operation_t* bulk, const model::Valute& r) {
        LocalDocument doc;
        bson_oid_t oid;
        // An id must be 24 hex digits, which `bson_oid_init_from_string` does not check. Without
        // one, `_id` is left out and the driver generates it.
        if (!r.ID.empty()) {
          bson_oid_init_from_string(&oid, r.ID.c_str());
          BSON_APPEND_OID(&doc.doc, "_id", &oid);
        }
        AppendText(&doc.doc, "name", r.Name);
        AppendText(&doc.doc, "char_code", r.CharCode);
        BSON_APPEND_DOUBLE(&doc.doc, "nominal", r.Nominal);
        BSON_APPEND_INT64(&doc.doc, "date", r.Date);
        BSON_APPEND_DOUBLE(&doc.doc, "value", r.Value);
        mongoc_bulk_operation_insert_with_opts(bulk, &doc.doc, nullptr, nullptr);
      });
  // Updates are sent only after every insert batch has succeeded; otherwise the caller gets the
  // error with the number written so far.
  if (written.err) return written;
  written.err =
      run(changes.updates, "nModified", [](mongoc_bulk_operation_t* bulk, const model::Valute& r) {
        // Selects by code and date, the pair the unique index covers, so at most one record can
        // match.
        LocalDocument selector;
        AppendText(&selector.doc, "char_code", r.CharCode);
        BSON_APPEND_INT64(&selector.doc, "date", r.Date);
        LocalDocument update;
        bson_t set;
        // `$set` replaces these three fields and leaves the rest of the stored record, its `_id`
        // included, as it was. `set` must be closed before `update` is handed to the driver.
        BSON_APPEND_DOCUMENT_BEGIN(&update.doc, "$set", &set);
        AppendText(&set, "name", r.Name);
        BSON_APPEND_DOUBLE(&set, "nominal", r.Nominal);
        BSON_APPEND_DOUBLE(&set, "value", r.Value);
        bson_append_document_end(&update.doc, &set);
        mongoc_bulk_operation_update_one_with_opts(bulk, &selector.doc, &update.doc, nullptr,
                                                   nullptr);
      });
  return written;
}

}  // namespace importer
