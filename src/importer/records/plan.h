// The plan of a run and what it is compared with: the records to import, one
// per (char_code, date), the stored records of their dates, and the counts of
// what was read and written.
//
// Thread-safety: plain values; a StoredRecords is filled by one thread, then
// read by any.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "importer/records/rate.h"
#include "model/model.h"

namespace importer {

// One record to import: the entry it was read as and the index of its source
// (both owned by the sources given to Merge, which outlive the plan).
struct Planned {
  const Entry* entry = nullptr;
  const NameTable* names = nullptr;
  size_t source = 0;
  const Rate& rate() const { return entry->rate; }
  const std::string& name() const { return (*names)[entry->rate.name]; }
  // The record in full, for writing and for reports.
  model::Valute record() const { return Expand(entry->rate, *names); }
};

// The most stored records one run reads to compare its records with: those
// dated within the run's dates (and the days around them that the plausibility
// check looks at), as many as twice the records one run reads.
inline constexpr size_t kMaxStored = 2 * kMaxRecords;

// A stored record as a run needs it, in 32 bytes: its key and rate, and whether
// its name is that of the planned record of its key. Names are compared as the
// records are read and not kept, so the memory of stored records does not
// depend on their names.
struct StoredRate {
  uint64_t key = 0;  // Rate::Key
  double nominal = 0;
  double value = 0;
  bool sameName = false;  // false where no planned record has the key
  double PerUnit() const { return value / nominal; }
};

// The stored records read for one plan (which outlives them), sorted by key
// once all are added.
class StoredRecords {
 public:
  explicit StoredRecords(const std::vector<Planned>& plan);

  // Adds a stored record; one of a malformed code or date is left out, since
  // no planned record can share its key or follow it. More than kMaxStored is
  // bad input ("COLL holds more than ...").
  errors::Error Add(const model::Valute& record, std::string_view coll);
  // Sorts the records by key; call once, after the last Add.
  void Finish();

  // The stored record of (char_code, date) `key`, or null.
  const StoredRate* Find(uint64_t key) const;
  const std::vector<StoredRate>& rates() const { return rates_; }

 private:
  const std::vector<Planned>* plan_;
  std::vector<std::pair<uint64_t, uint32_t>> planned_;  // (key, index into the plan), sorted
  std::vector<StoredRate> rates_;
};

// Counts of one source, or of all.
struct Tally {
  uint64_t read = 0;
  uint64_t duplicates = 0;  // read, but equal to a record read before them (merge.h)
  uint64_t inserted = 0;
  uint64_t updated = 0;
  uint64_t unchanged = 0;
};

}  // namespace importer
