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
#include "importer/records/plan.h"
#include "importer/records/rate.h"

namespace importer {

errors::Result<std::vector<Planned>> Merge(const std::vector<SourceEntries>& sources);

}  // namespace importer
