// The records of every source as one list in which each (char_code, date)
// occurs once: a repeat with the same name, nominal and value is dropped; one
// that differs is bad input, reported at the repeat with the place of the
// first.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"
#include "importer/formats.h"

namespace importer {

struct SourceEntries {
  std::string label;  // the source's name in reports
  Entries entries;
};

// One record to import, with the index of the source it came from.
struct Planned {
  model::Valute record;
  size_t source = 0;
};

errors::Result<std::vector<Planned>> Merge(const std::vector<SourceEntries>& sources);

// Whether two records of the same key say the same.
bool SameRate(const model::Valute& a, const model::Valute& b);

// A record's key as one text: its code and its date.
std::string RecordKey(const model::Valute& record);

}  // namespace importer
