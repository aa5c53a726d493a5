#include "importer/write/writer.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "importer/failure.h"
#include "mongo/lease.h"
#include "store/valute.h"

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

constexpr size_t kDuplicatesListed = 5;

// A document built in place and destroyed at the end of its scope.
struct LocalDocument {
  LocalDocument() { bson_init(&doc); }
  ~LocalDocument() { bson_destroy(&doc); }
  LocalDocument(const LocalDocument&) = delete;
  LocalDocument& operator=(const LocalDocument&) = delete;
  bson_t doc;
};

errors::Error Failed(const mongo::Lease& lease, const bson_error_t& error, const bson_t* reply) {
  return UnavailableError(lease.Failure(error, reply).Text());
}

int64_t Int64In(const bson_t& reply, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &reply, key) ? bson_iter_as_int64(&it) : 0;
}

// The writes of a failed bulk operation that the server refused: their indices
// within it, and how many were refused for another reason than a duplicate key.
struct Refusals {
  std::vector<uint32_t> indices;
  size_t otherCodes = 0;
};

Refusals RefusalsIn(const bson_t& reply) {
  constexpr int32_t kDuplicateKey = 11000;
  Refusals refusals;
  bson_iter_t list;
  bson_iter_t item;
  if (!bson_iter_init_find(&list, &reply, "writeErrors") || !bson_iter_recurse(&list, &item)) {
    return refusals;
  }
  while (bson_iter_next(&item)) {
    bson_iter_t field;
    if (!BSON_ITER_HOLDS_DOCUMENT(&item) || !bson_iter_recurse(&item, &field)) continue;
    int64_t index = -1;
    int64_t code = 0;
    while (bson_iter_next(&field)) {
      const std::string_view key = bson_iter_key(&field);
      if (key == "index") index = bson_iter_as_int64(&field);
      if (key == "code") code = bson_iter_as_int64(&field);
    }
    if (index >= 0) refusals.indices.push_back(static_cast<uint32_t>(index));
    if (code != kDuplicateKey) ++refusals.otherCodes;
  }
  return refusals;
}

// The stored (char_code, date) pairs held by more than one record, as
// "USD 20261030 (2 records)", at most kDuplicatesListed of them, then how many
// more there are: "..., and 2 more".
std::string Duplicates(const Collection& collection) {
  Document pipeline(
      BCON_NEW("pipeline", "[",  //
               "{", "$group", "{", "_id", "{", "char_code", BCON_UTF8("$char_code"), "date",
               BCON_UTF8("$date"), "}", "count", "{", "$sum", BCON_INT32(1), "}", "}", "}",  //
               "{", "$match", "{", "count", "{", "$gt", BCON_INT32(1), "}", "}", "}", "{", "$sort",
               "{", "_id.char_code", BCON_INT32(1), "_id.date", BCON_INT32(1), "}", "}", "]"));
  Cursor cursor(mongoc_collection_aggregate(collection.get(), MONGOC_QUERY_NONE, pipeline.get(),
                                            nullptr, nullptr));
  std::string list;
  uint64_t more = 0;
  const bson_t* doc = nullptr;
  for (size_t listed = 0; mongoc_cursor_next(cursor.get(), &doc);) {
    if (listed == kDuplicatesListed) {
      ++more;  // counted, not held: there may be many
      continue;
    }
    ++listed;
    model::Valute key;
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &length, &data);
      bson_t group;
      if (bson_init_static(&group, data, length)) store::DecodeBson(group, key);
    }
    list += (list.empty() ? "" : ", ") + key.CharCode + " " + std::to_string(key.Date) + " (" +
            std::to_string(Int64In(*doc, "count")) + " records)";
  }
  if (more > 0) list += ", and " + std::to_string(more) + " more";
  return list;
}

}  // namespace

errors::Error EnsureIndexes(const mongo::DB::Session& session, std::string_view coll,
                            Indexes which) {
  const mongo::Lease lease(session);
  const std::string name(coll);
  // One command per index: some servers fail a command that lists several indexes that all exist.
  for (const store::Index& index : store::kIndexes) {
    if (index.unique != (which == Indexes::kUnique)) continue;
    Document command(bson_new());
    BSON_APPEND_UTF8(command.get(), "createIndexes", name.c_str());
    bson_t list, entry, keys;
    BSON_APPEND_ARRAY_BEGIN(command.get(), "indexes", &list);
    BSON_APPEND_DOCUMENT_BEGIN(&list, "0", &entry);
    BSON_APPEND_DOCUMENT_BEGIN(&entry, "key", &keys);
    for (const char* key : index.keys) {
      if (key != nullptr) BSON_APPEND_INT32(&keys, key, 1);
    }
    bson_append_document_end(&entry, &keys);
    BSON_APPEND_UTF8(&entry, "name", index.name);
    if (index.unique) BSON_APPEND_BOOL(&entry, "unique", true);
    bson_append_document_end(&list, &entry);
    bson_append_array_end(command.get(), &list);
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_client_write_command_with_opts(lease.client(), lease.database().c_str(),
                                                          command.get(), nullptr, &reply, &error);
    errors::Error err;
    if (!ok) {
      // Servers word a unique index that stored duplicates block differently (not every one
      // with the duplicate-key code), so the duplicates are looked for whenever it fails.
      const Collection collection = lease.collection(name);
      const std::string duplicates = Duplicates(collection);
      err = duplicates.empty()
                ? Failed(lease, error, &reply)
                : UnavailableError(name +
                                   " holds records that share (char_code, date), so the "
                                   "unique index cannot be made; remove the extra ones and "
                                   "import again: " +
                                   duplicates);
    }
    bson_destroy(&reply);
    if (err) return err;
  }
  return {};
}

errors::Result<StoredRecords> ReadStored(const mongo::DB::Session& session, std::string_view coll,
                                         const std::vector<Planned>& plan, int64_t firstDate,
                                         int64_t lastDate) {
  const mongo::Lease lease(session);
  const std::string name(coll);
  const Collection collection = lease.collection(name);
  Document filter(BCON_NEW(store::kDate, "{", "$gte", BCON_INT64(firstDate), "$lte",
                           BCON_INT64(lastDate), "}"));
  Document opts(BCON_NEW("projection", "{", store::kId, BCON_INT32(0), "}"));
  const Cursor cursor(
      mongoc_collection_find_with_opts(collection.get(), filter.get(), opts.get(), nullptr));
  StoredRecords stored(plan);
  const bson_t* doc = nullptr;
  model::Valute record;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    record = {};
    store::DecodeBson(*doc, record);
    if (errors::Error err = stored.Add(record, coll)) return err;
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor.get(), &error, &reply)) {
    return Failed(lease, error, reply);
  }
  stored.Finish();
  return stored;
}

errors::Result<std::vector<IdConflict>> ForeignIds(const mongo::DB::Session& session,
                                                   std::string_view coll,
                                                   const std::vector<Planned>& plan) {
  std::unordered_map<std::string_view, size_t> byId;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].rate().hasId) byId.emplace(plan[i].rate().IdBytes(), i);
  }
  std::vector<IdConflict> conflicts;
  if (byId.empty()) return conflicts;
  const mongo::Lease lease(session);
  const std::string name(coll);
  const Collection collection = lease.collection(name);
  const Document opts(BCON_NEW("projection", "{", store::kCharCode, BCON_INT32(1), store::kDate,
                               BCON_INT32(1), "}"));
  auto it = byId.begin();
  while (it != byId.end()) {
    // {_id: {$in: [ids of one batch]}}
    Document filter(bson_new());
    bson_t in, ids;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), store::kId, &in);
    BSON_APPEND_ARRAY_BEGIN(&in, "$in", &ids);
    for (size_t n = 0; n < kBatchSize && it != byId.end(); ++n, ++it) {
      bson_oid_t oid;
      bson_oid_init_from_data(&oid, reinterpret_cast<const uint8_t*>(it->first.data()));
      const std::string index = std::to_string(n);
      BSON_APPEND_OID(&ids, index.c_str(), &oid);
    }
    bson_append_array_end(&in, &ids);
    bson_append_document_end(filter.get(), &in);
    const Cursor cursor(
        mongoc_collection_find_with_opts(collection.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      bson_iter_t id;
      if (!bson_iter_init_find(&id, doc, store::kId) || !BSON_ITER_HOLDS_OID(&id)) continue;
      const auto found =
          byId.find(std::string_view(reinterpret_cast<const char*>(bson_iter_oid(&id)->bytes), 12));
      if (found == byId.end()) continue;
      model::Valute owner;
      store::DecodeBson(*doc, owner);
      const Rate& planned = plan[found->second].rate();
      if (owner.CharCode != planned.Code() || owner.Date != planned.date) {
        conflicts.push_back({found->second, std::move(owner)});
      }
    }
    bson_error_t error;
    const bson_t* reply = nullptr;
    if (mongoc_cursor_error_document(cursor.get(), &error, &reply)) {
      return Failed(lease, error, reply);
    }
  }
  return conflicts;
}

Changes Compare(const std::vector<Planned>& plan, const StoredRecords& stored) {
  Changes changes;
  for (size_t i = 0; i < plan.size(); ++i) {
    const Rate& planned = plan[i].rate();
    const StoredRate* had = stored.Find(planned.Key());
    if (had == nullptr) {
      changes.inserts.push_back(i);
    } else if (!had->sameName || had->nominal != planned.nominal || had->value != planned.value) {
      changes.updates.push_back(i);
    }
  }
  return changes;
}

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
              const std::vector<Planned>& plan, const std::vector<size_t>& indices, Write write,
              const std::function<void(uint64_t)>& onProgress) {
  const mongo::Lease lease(session);
  const std::string name(coll);
  const Collection collection = lease.collection(name);
  const bool inserts = write == Write::kInsert;
  // Inserts go unordered, so that the ones the unique index refuses (another run wrote the
  // same record since it was read) do not stop the rest of their batch.
  const Document opts(BCON_NEW("ordered", BCON_BOOL(!inserts)));
  Written written;
  for (size_t begin = 0; begin < indices.size(); begin += kBatchSize) {
    const size_t end = std::min(indices.size(), begin + kBatchSize);
    Bulk bulk(mongoc_collection_create_bulk_operation_with_opts(collection.get(), opts.get()));
    for (size_t k = begin; k < end; ++k) {
      const model::Valute r = plan[indices[k]].record();
      bson_error_t addError;
      bool added = false;
      if (inserts) {
        LocalDocument doc;
        store::EncodeBson(r, &doc.doc);
        added = mongoc_bulk_operation_insert_with_opts(bulk.get(), &doc.doc, nullptr, &addError);
      } else {
        LocalDocument selector;
        LocalDocument update;
        store::EncodeUpdate(r, &selector.doc, &update.doc);
        added = mongoc_bulk_operation_update_one_with_opts(bulk.get(), &selector.doc, &update.doc,
                                                           nullptr, &addError);
      }
      if (!added) {  // the driver refuses the document itself; nothing of this batch is sent
        written.err = errors::Error::New(addError.message);
        written.documentRefused = true;
        written.rejected.push_back(indices[k]);
        return written;
      }
    }
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_bulk_operation_execute(bulk.get(), &reply, &error) != 0;
    written.records +=
        ok ? end - begin
           : static_cast<uint64_t>(Int64In(reply, inserts ? "nInserted" : "nMatched"));
    if (!ok) {
      const Refusals refusals = RefusalsIn(reply);
      if (inserts && refusals.otherCodes == 0 && !refusals.indices.empty()) {
        for (const uint32_t i : refusals.indices) written.refused.push_back(indices[begin + i]);
      } else {
        written.err = Failed(lease, error, &reply);
        written.documentRefused = !refusals.indices.empty();
        for (const uint32_t i : refusals.indices) {
          if (begin + i < end) written.rejected.push_back(indices[begin + i]);
        }
      }
    }
    bson_destroy(&reply);
    if (written.err) return written;
    onProgress(written.records);
  }
  return written;
}

}  // namespace importer
