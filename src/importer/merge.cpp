/*
 * Folds the entries of all sources into one plan, in the order of the sources and of the entries
 * within each. Two hash maps, by key and by id, hold positions in the plan, so a repeat is found
 * without a search and its error can name the earlier place. The first conflict ends the merge,
 * and no partial plan is returned.
 */
#include "importer/merge.h"

#include <unordered_map>

#include "importer/failure.h"

namespace importer {
namespace {

std::string Named(const model::Valute& record) {
  return record.CharCode + " on " + std::to_string(record.Date);
}

std::string PlaceOf(const std::vector<SourceEntries>& sources, const Planned& planned) {
  return sources[planned.source].Place(*planned.entry) + ":" + std::to_string(planned.entry->line);
}

}  // namespace

// An id missing on one side matches any id; two given ids must be equal.
bool SameRate(const model::Valute& a, const model::Valute& b) {
  return a.Name == b.Name && a.Nominal == b.Nominal && a.Value == b.Value &&
         (a.ID.empty() || b.ID.empty() || a.ID == b.ID);
}

// The date's raw bytes have a fixed length and come last, so different pairs of code and date
// cannot give the same key.
std::string RecordKey(const model::Valute& record) {
  std::string key = record.CharCode;
  key.append(reinterpret_cast<const char*>(&record.Date), sizeof record.Date);
  return key;
}

errors::Result<std::vector<Planned>> Merge(const std::vector<SourceEntries>& sources) {
  std::vector<Planned> planned;
  std::unordered_map<std::string, size_t> byKey;  // index into `planned`
  std::unordered_map<std::string, size_t> byId;
  for (size_t s = 0; s < sources.size(); ++s) {
    for (const Entry& entry : sources[s].entries) {
      const Planned here{&entry, s};
      auto fault = [&](const std::string& what) {
        return Located(sources[s].Place(entry), LineError(entry.line, what));
      };
      // Stores the index that push_back below will give this entry: with 3 planned, a fresh key
      // maps to 3.
      const auto [key, freshKey] = byKey.try_emplace(RecordKey(entry.record), planned.size());
      if (!freshKey) {
        const Planned& first = planned[key->second];
        if (SameRate(first.record(), entry.record)) continue;
        return fault(Named(entry.record) + " differs from " + PlaceOf(sources, first));
      }
      if (!entry.record.ID.empty()) {
        const auto [id, freshId] = byId.try_emplace(entry.record.ID, planned.size());
        if (!freshId) {
          const Planned& other = planned[id->second];
          return fault("\"_id\" " + entry.record.ID + " is also the _id of " +
                       Named(other.record()) + " at " + PlaceOf(sources, other));
        }
      }
      planned.push_back(here);
    }
  }
  return planned;
}

}  // namespace importer
