// Writing the planned records into a collection, idempotently: a record is
// identified by (char_code, date); a new one is inserted, one whose name,
// nominal or value differ from the stored one is updated ($set), an equal one
// is left alone. Writes go in bulk operations of kBatchSize records, one round
// trip each.
//
// Before anything is written, `EnsureIndexes` makes the unique index on
// (char_code, date) (store/valute.h); when stored duplicates block it, it
// names them and nothing is written. The other indexes follow the writes,
// which spares the server their upkeep for every record of a first load. So no
// write can add a second record of a key: an insert that the index refuses
// means that another run wrote the record since it was read, and is handed
// back as `Written::refused` for the caller to compare again.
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
#include <vector>

#include "errors/error.h"
#include "importer/merge.h"
#include "mongo/mongo.h"

namespace importer {

inline constexpr size_t kBatchSize = 1000;

// The most stored records one run reads to compare its records with: those
// dated within the run's dates (and the days before them that the plausibility
// check looks at), as many as twice the records one run reads.
inline constexpr size_t kMaxStored = 2 * kMaxRecords;

// Stored records, held as compactly as the planned ones.
struct StoredRecords {
  std::vector<Rate> rates;  // sorted by Rate::Key
  NameTable names;

  // The stored rate of (char_code, date) `key`, or null.
  const Rate* Find(uint64_t key) const;
};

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

enum class Indexes { kUnique, kOthers };
errors::Error EnsureIndexes(const mongo::DB::Session& session, std::string_view coll,
                            Indexes which);

// The stored records whose date lies within [firstDate, lastDate]; more than
// kMaxStored of them is bad input ("the collection holds more than ...").
// Stored records of a malformed code or date are left out: no planned record
// can share their key or follow them.
errors::Result<StoredRecords> ReadStored(const mongo::DB::Session& session, std::string_view coll,
                                         int64_t firstDate, int64_t lastDate);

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
errors::Result<std::vector<IdConflict>> ForeignIds(const mongo::DB::Session& session,
                                                   std::string_view coll,
                                                   const std::vector<Planned>& plan);

enum class Write { kInsert, kUpdate };

struct Written {
  uint64_t records = 0;         // inserted or updated before the end or the failure
  std::vector<size_t> refused;  // inserts that the unique index refused (planned indices)
  errors::Error err;
  bool documentRefused = false;  // `err` is the server's refusal of a record, not a failure
                                 // of the connection or the server
};

// Writes the planned records `indices` as `write` says; `onProgress` gets the
// number written so far after every batch.
Written Apply(const mongo::DB::Session& session, std::string_view coll,
              const std::vector<Planned>& plan, const std::vector<size_t>& indices, Write write,
              const std::function<void(uint64_t)>& onProgress);

}  // namespace importer
