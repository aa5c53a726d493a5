// Writing the planned records into a collection, idempotently: a record is
// identified by (char_code, date); a new one is inserted, one whose name,
// nominal or value differ from the stored one is updated ($set), an equal one
// is left alone. Every failure here is `Unavailable` (exit status 2).
//
// Thread-safety: each call blocks on the database with a pooled client of its
// own; calls may run concurrently on one database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "importer/records/plan.h"
#include "mongo/blocking.h"

namespace importer {

inline constexpr size_t kBatchSize = 1000;

// Which planned records (indices into the plan) are new and which changed;
// the rest are unchanged.
struct Changes {
  std::vector<size_t> inserts;
  std::vector<size_t> updates;
};

// The unique index on (char_code, date) (store/valute.h) is made before
// anything is written; when stored duplicates block it, the failure names them
// and nothing is written. So no write can add a second record of a key. The
// other indexes follow the writes, which spares the server their upkeep for
// every record of a first load.
enum class Indexes { kUnique, kOthers };
errors::Error EnsureIndexes(const mongo::BlockingDatabase& db, std::string_view coll,
                            Indexes which);

// The stored records whose date lies within [firstDate, lastDate], as `plan`
// needs them.
errors::Result<StoredRecords> ReadStored(const mongo::BlockingDatabase& db, std::string_view coll,
                                         const std::vector<Planned>& plan, int64_t firstDate,
                                         int64_t lastDate);

Changes Compare(const std::vector<Planned>& plan, const StoredRecords& stored);

// Adds each planned record to its source's tally as inserted, updated or
// unchanged.
void Count(const std::vector<Planned>& plan, const Changes& changes, std::vector<Tally>& tallies);

// The stored owners of the planned records' ids that belong to another
// (char_code, date): the index of the planned record and the owner's key.
struct IdConflict {
  size_t planned = 0;
  model::Valute owner;
};
errors::Result<std::vector<IdConflict>> ForeignIds(const mongo::BlockingDatabase& db,
                                                   std::string_view coll,
                                                   const std::vector<Planned>& plan);

enum class Write { kInsert, kUpdate };

struct Written {
  uint64_t records = 0;         // inserted or updated before the end or the failure
  std::vector<size_t> refused;  // inserts that the unique index refused (planned indices)
  errors::Error err;
  bool documentRefused = false;  // `err` is the server's refusal of a record, not a failure
                                 // of the connection or the server
  std::vector<size_t> rejected;  // with `documentRefused`: the records refused, where known
                                 // (planned indices)
};

// Writes the planned records `indices` as `write` says, in bulk operations of
// kBatchSize records, one round trip each; `onProgress` gets the number
// written so far after every batch. An insert that the unique index refuses
// means that another run wrote the record since it was read: it is handed back
// in `Written::refused` for the caller to compare again.
Written Apply(const mongo::BlockingDatabase& db, std::string_view coll,
              const std::vector<Planned>& plan, const std::vector<size_t>& indices, Write write,
              const std::function<void(uint64_t)>& onProgress);

}  // namespace importer
