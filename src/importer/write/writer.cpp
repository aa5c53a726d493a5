/*
 * Brings a collection in line with a plan of records. `ReadStored` fetches what is stored in a
 * date range, `Compare` splits the plan into inserts and updates, `Count` books the result per
 * source, and `Apply` sends one of the two lists in batches. Records travel between these steps as
 * indices into the plan, so the same unchanged plan must be passed to each of them. `Apply` relies
 * on the unique index from `EnsureIndexes`: a duplicate-key refusal is how it learns that another
 * run got there first.
 */
#include "importer/write/writer.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "importer/failure.h"
#include "store/valute.h"

namespace importer {
namespace {

using mongo::Document;

constexpr size_t kDuplicatesListed = 5;

// A document built in place and destroyed at the end of its scope.
struct LocalDocument {
  LocalDocument() { bson_init(&doc); }
  ~LocalDocument() { bson_destroy(&doc); }
  // Copying is ruled out because a `bson_t` may point to a heap buffer, which two copies would
  // both free.
  LocalDocument(const LocalDocument&) = delete;
  LocalDocument& operator=(const LocalDocument&) = delete;
  bson_t doc;
};

// Accepts an int32, int64 or double, whichever the server sent; a missing key gives 0.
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

// Reads `writeErrors` from the reply. For [{index: 3, code: 11000}, {index: 7, code: 121}] it
// gives the indices 3 and 7 and one other code.
Refusals RefusalsIn(const bson_t& reply) {
  constexpr int32_t kDuplicateKey = 11000;
  Refusals refusals;
  bson_iter_t list;
  bson_iter_t item;
  // Without a `writeErrors` array the failure names no record, and the empty result tells `Apply`
  // so.
  if (!bson_iter_init_find(&list, &reply, "writeErrors") || !bson_iter_recurse(&list, &item)) {
    return refusals;
  }
  while (bson_iter_next(&item)) {
    bson_iter_t field;
    if (!BSON_ITER_HOLDS_DOCUMENT(&item) || !bson_iter_recurse(&item, &field)) continue;
    // -1 marks an entry without an index: it is not listed, but its code still counts. An entry
    // without a code keeps 0 and so counts as another reason than a duplicate.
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
std::string Duplicates(const mongo::BlockingClient& client, std::string_view coll) {
  // Groups the records by key, counts each group, and keeps those with more than one. The group's
  // `_id` reuses the stored field names `char_code` and `date`, so that `store::DecodeBson` can
  // read it like a record below. Sorting makes the listed pairs the first ones by code, then date.
  Document pipeline(
      BCON_NEW("pipeline", "[",  //
               "{", "$group", "{", "_id", "{", "char_code", BCON_UTF8("$char_code"), "date",
               BCON_UTF8("$date"), "}", "count", "{", "$sum", BCON_INT32(1), "}", "}", "}",  //
               "{", "$match", "{", "count", "{", "$gt", BCON_INT32(1), "}", "}", "}", "{", "$sort",
               "{", "_id.char_code", BCON_INT32(1), "_id.date", BCON_INT32(1), "}", "}", "]"));
  std::string list;
  uint64_t more = 0;
  size_t listed = 0;
  // A listing cut short by a failure is shown as far as it went: the caller
  // then reports the index's own failure when it is empty.
  const errors::Error ignored = client.Aggregate(coll, *pipeline, [&](const bson_t& doc) {
    // With seven duplicated pairs, five are listed and `more` ends at 2.
    if (listed == kDuplicatesListed) {
      ++more;  // counted, not held: there may be many
      return errors::Error();
    }
    ++listed;
    model::Valute key;
    bson_iter_t it;
    if (bson_iter_init_find(&it, &doc, "_id") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &length, &data);
      bson_t group;
      // `group` only views the bytes of `doc`, so it is decoded here and needs no `bson_destroy`.
      if (bson_init_static(&group, data, length)) store::DecodeBson(group, key);
    }
    list += (list.empty() ? "" : ", ") + key.CharCode + " " + std::to_string(key.Date) + " (" +
            std::to_string(Int64In(doc, "count")) + " records)";
    return errors::Error();
  });
  if (more > 0) list += ", and " + std::to_string(more) + " more";
  return list;
}

}  // namespace

// Creating an index that exists with the same name and keys changes nothing on the server, so this
// may run on every import. The first failure returns at once and leaves the remaining indexes
// unmade.
errors::Error EnsureIndexes(const mongo::BlockingDatabase& db, std::string_view coll,
                            Indexes which) {
  const mongo::BlockingClient client(db);
  // A `string_view` need not end in a zero byte, which the C calls below require.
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
    // The order of `index.keys` becomes the field order of a compound index. Null slots hold no
    // key and are passed over.
    for (const char* key : index.keys) {
      if (key != nullptr) BSON_APPEND_INT32(&keys, key, 1);
    }
    // The three nested parts close from the inside out, `keys`, `entry`, `list`; the command is
    // not a valid document before the last of them.
    bson_append_document_end(&entry, &keys);
    BSON_APPEND_UTF8(&entry, "name", index.name);
    if (index.unique) BSON_APPEND_BOOL(&entry, "unique", true);
    bson_append_document_end(&list, &entry);
    bson_append_array_end(command.get(), &list);
    if (const errors::Error failed = client.WriteCommand(*command)) {
      // Servers word a unique index that stored duplicates block differently (not every one
      // with the duplicate-key code), so the duplicates are looked for whenever it fails.
      const std::string duplicates = Duplicates(client, name);
      return duplicates.empty()
                 ? UnavailableError(failed.Text())
                 : UnavailableError(name +
                                    " holds records that share (char_code, date), so the "
                                    "unique index cannot be made; remove the extra ones and "
                                    "import again: " +
                                    duplicates);
    }
  }
  return {};
}

errors::Result<StoredRecords> ReadStored(const mongo::BlockingDatabase& db, std::string_view coll,
                                         const std::vector<Planned>& plan, int64_t firstDate,
                                         int64_t lastDate) {
  const mongo::BlockingClient client(db);
  // Both ends are inclusive. Dates are integers such as 20261030, so numeric order is calendar
  // order.
  Document filter(BCON_NEW(store::kDate, "{", "$gte", BCON_INT64(firstDate), "$lte",
                           BCON_INT64(lastDate), "}"));
  // `Compare` matches by `char_code` and date and never looks at `_id`, so it is not fetched.
  Document opts(BCON_NEW("projection", "{", store::kId, BCON_INT32(0), "}"));
  StoredRecords stored(plan);
  model::Valute record;
  bool refused = false;  // the failure is the records', not the database's
  const errors::Error err =
      client.Find(coll, *filter, opts.get(), [&](const bson_t& doc) -> errors::Error {
        // The same record is reused for every document, so it is cleared first: otherwise a field
        // missing from one document would keep the value of the one before.
        record = {};
        store::DecodeBson(doc, record);
        errors::Error added = stored.Add(record, coll);
        // Set before the error leaves the callback, because afterwards an error from `Add` and one
        // from the database look alike. An error from `Add` is returned as it is; others are
        // wrapped as `Unavailable`.
        refused = static_cast<bool>(added);
        return added;
      });
  if (err) return refused ? err : UnavailableError(err.Text());
  stored.Finish();
  return stored;
}

// Looks up the planned ids in batches and reports those that a stored record with another key
// already holds. The conflicts come in the order the server returns them, not in plan order.
errors::Result<std::vector<IdConflict>> ForeignIds(const mongo::BlockingDatabase& db,
                                                   std::string_view coll,
                                                   const std::vector<Planned>& plan) {
  // The keys are views of the plan's id bytes, so the plan must not change while the map is in
  // use. `emplace` keeps the first planned record of an id; a later one with the same id adds no
  // entry.
  std::unordered_map<std::string_view, size_t> byId;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].rate().hasId) byId.emplace(plan[i].rate().IdBytes(), i);
  }
  std::vector<IdConflict> conflicts;
  // With no ids in the plan there is nothing to ask, and the database is not contacted.
  if (byId.empty()) return conflicts;
  const mongo::BlockingClient client(db);
  // `_id` is not named here, but MongoDB returns it unless it is excluded, and the callback needs
  // it to find the planned record.
  const Document opts(BCON_NEW("projection", "{", store::kCharCode, BCON_INT32(1), store::kDate,
                               BCON_INT32(1), "}"));
  auto it = byId.begin();
  // `it` carries on from batch to batch: 2,500 distinct ids make three queries of 1,000, 1,000 and
  // 500.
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
    const errors::Error err = client.Find(coll, *filter, opts.get(), [&](const bson_t& doc) {
      bson_iter_t id;
      if (!bson_iter_init_find(&id, &doc, store::kId) || !BSON_ITER_HOLDS_OID(&id)) {
        return errors::Error();
      }
      // An ObjectId is 12 raw bytes, and the map is keyed by the same raw form, so no hex text is
      // made on either side.
      const auto found =
          byId.find(std::string_view(reinterpret_cast<const char*>(bson_iter_oid(&id)->bytes), 12));
      if (found == byId.end()) return errors::Error();
      model::Valute owner;
      store::DecodeBson(doc, owner);
      const Rate& planned = plan[found->second].rate();
      // When code and date both agree, the owner is the stored form of the planned record itself,
      // which is no conflict.
      if (owner.CharCode != planned.Code() || owner.Date != planned.date) {
        conflicts.push_back({found->second, std::move(owner)});
      }
      return errors::Error();
    });
    if (err) return UnavailableError(err.Text());
  }
  return conflicts;
}

// A planned record that equals the stored one goes into neither list. Nominal and value are
// compared with `!=`, without a tolerance, so any difference makes an update.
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

// Books every record as unchanged first, then moves the inserts and updates over: five records
// with two inserts and one update end as 2, 2 and 1. `tallies` needs an entry for every source in
// the plan. The numbers are added to what is there, so a second call for the same plan would count
// it twice.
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

Written Apply(const mongo::BlockingDatabase& db, std::string_view coll,
              const std::vector<Planned>& plan, const std::vector<size_t>& indices, Write write,
              const std::function<void(uint64_t)>& onProgress) {
  const mongo::BlockingClient client(db);
  const bool inserts = write == Write::kInsert;
  Written written;
  // 2,500 indices go out as [0, 1000), [1000, 2000) and [2000, 2500).
  for (size_t begin = 0; begin < indices.size(); begin += kBatchSize) {
    const size_t end = std::min(indices.size(), begin + kBatchSize);
    // Inserts go unordered, so that the ones the unique index refuses (another run wrote the
    // same record since it was read) do not stop the rest of their batch.
    mongo::BulkWrite bulk(client, coll, /*ordered=*/!inserts);
    for (size_t k = begin; k < end; ++k) {
      const model::Valute r = plan[indices[k]].record();
      errors::Error refused;
      if (inserts) {
        LocalDocument doc;
        store::EncodeBson(r, &doc.doc);
        refused = bulk.Insert(doc.doc);
      } else {
        LocalDocument selector;
        LocalDocument update;
        store::EncodeUpdate(r, &selector.doc, &update.doc);
        refused = bulk.UpdateOne(selector.doc, update.doc);
      }
      if (refused) {  // the driver refuses the document itself; nothing of this batch is sent
        written.err = refused;
        written.documentRefused = true;
        written.rejected.push_back(indices[k]);
        return written;
      }
    }
    const mongo::BulkWrite::Outcome sent = bulk.Execute();
    // `reply` refers to what `sent` holds, so `sent` has to stay alive until the refusals are
    // read.
    const bson_t& reply = *sent.reply;
    const bool ok = !sent.err;
    // After a failure the server's own count is used: a batch of 1,000 inserts with three refused
    // adds 997. Updates count as `nMatched`, which includes a record that already had the new
    // values.
    written.records +=
        ok ? end - begin
           : static_cast<uint64_t>(Int64In(reply, inserts ? "nInserted" : "nMatched"));
    if (!ok) {
      const Refusals refusals = RefusalsIn(reply);
      // A batch whose refusals are all duplicate keys is not an error: they are handed back and
      // the loop goes on. An index counts from the start of the batch, so 3 in the batch that
      // begins at 1000 means `indices[1003]`.
      if (inserts && refusals.otherCodes == 0 && !refusals.indices.empty()) {
        for (const uint32_t i : refusals.indices) written.refused.push_back(indices[begin + i]);
      } else {
        written.err = UnavailableError(sent.err.Text());
        // Refusals named in the reply mean that the server answered and turned down records; none
        // named points to a failure of the operation as a whole. If duplicates and other codes mix
        // in one batch, both kinds land in `rejected`.
        written.documentRefused = !refusals.indices.empty();
        for (const uint32_t i : refusals.indices) {
          // An index past the end of the batch names no record sent in it, so it is dropped.
          if (begin + i < end) written.rejected.push_back(indices[begin + i]);
        }
      }
    }
    if (written.err) return written;
    // Gets the running total, not the size of the batch. A batch that ends in an error is not
    // reported here, though `records` already includes its part.
    onProgress(written.records);
  }
  return written;
}

}  // namespace importer
