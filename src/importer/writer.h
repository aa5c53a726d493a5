// Writing the planned records into a collection, idempotently: a record is
// identified by (char_code, date); a new one is inserted, one whose name,
// nominal or value differ from the stored one is updated ($set), an equal one
// is left alone. Writes go in ordered bulk operations of kBatchSize records,
// one round trip each.
//
// Before anything is written into an existing collection, `EnsureIndexes`
// makes the unique index on (char_code, date) and the index on date; when
// stored duplicates block the unique index it names them and writes nothing.
// A collection that does not exist yet is loaded first and indexed after, which
// spares the server the upkeep of two indexes for every record of a first load.
//
// Every failure here is `Unavailable` (exit status 2).
//
// Thread-safety: each call blocks on the database and uses its own pooled
// client; calls may run concurrently on one session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "importer/merge.h"
#include "mongo/session.h"

namespace importer {

inline constexpr size_t kBatchSize = 1000;

// The stored records by RecordKey.
using StoredRecords = std::unordered_map<std::string, model::Valute>;

// Which planned records (indices into the plan) are new and which changed;
// the rest are unchanged.
struct Changes {
  std::vector<size_t> inserts;
  std::vector<size_t> updates;
};

// Counts of one source, or of all.
struct Tally {
  uint64_t read = 0;
  uint64_t inserted = 0;
  uint64_t updated = 0;
  uint64_t unchanged = 0;
};

// Whether the collection exists (a question of the catalogue, not of its records).
errors::Result<bool> CollectionExists(const mongo::DB::Session& session, std::string_view coll);

errors::Error EnsureIndexes(const mongo::DB::Session& session, std::string_view coll);

// The stored records whose date lies within [firstDate, lastDate].
errors::Result<StoredRecords> ReadStored(const mongo::DB::Session& session, std::string_view coll,
                                         int64_t firstDate, int64_t lastDate);

Changes Compare(const std::vector<Planned>& plan, const StoredRecords& stored);

// Adds each planned record to its source's tally as inserted, updated or
// unchanged.
void Count(const std::vector<Planned>& plan, const Changes& changes, std::vector<Tally>& tallies);

struct Written {
  uint64_t records = 0;  // inserted or updated before the end or the failure
  errors::Error err;
};

// Inserts, then updates; `onProgress` gets the number written so far after
// every batch.
Written Apply(const mongo::DB::Session& session, std::string_view coll,
              const std::vector<Planned>& plan, const Changes& changes,
              const std::function<void(uint64_t)>& onProgress);

}  // namespace importer
