// The records of every source as one list in which each (char_code, date)
// occurs once: a repeat with the same name, nominal and value is dropped; one
// that differs is bad input, reported at the repeat with the place of the
// first. A given "_id" belongs to one (char_code, date) only.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"
#include "importer/formats.h"

namespace importer {

// One record to import: the entry it was read as (owned by the sources given
// to Merge, which outlive the plan) and the index of its source.
struct Planned {
  const Entry* entry = nullptr;
  size_t source = 0;
  const model::Valute& record() const { return entry->record; }
};

errors::Result<std::vector<Planned>> Merge(const std::vector<SourceEntries>& sources);

// Whether two records of the same key say the same (the ids count only where
// both give one).
bool SameRate(const model::Valute& a, const model::Valute& b);

// A record's key as one text: its code and its date.
std::string RecordKey(const model::Valute& record);

}  // namespace importer
