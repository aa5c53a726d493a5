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
#include "importer/formats/formats.h"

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

errors::Result<std::vector<Planned>> Merge(const std::vector<SourceEntries>& sources);

}  // namespace importer
