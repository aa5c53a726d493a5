#include "importer/merge.h"

#include <cstring>
#include <unordered_map>

#include "importer/failure.h"

namespace importer {

bool SameRate(const model::Valute& a, const model::Valute& b) {
  return a.Name == b.Name && a.Nominal == b.Nominal && a.Value == b.Value;
}

std::string RecordKey(const model::Valute& record) {
  std::string key = record.CharCode;
  key.append(reinterpret_cast<const char*>(&record.Date), sizeof record.Date);
  return key;
}

errors::Result<std::vector<Planned>> Merge(const std::vector<SourceEntries>& sources) {
  struct Seen {
    size_t planned;
    uint32_t line;
  };
  std::vector<Planned> planned;
  std::unordered_map<std::string, Seen> seen;
  for (size_t s = 0; s < sources.size(); ++s) {
    for (const Entry& entry : sources[s].entries) {
      const auto [it, fresh] =
          seen.try_emplace(RecordKey(entry.record), Seen{planned.size(), entry.line});
      if (fresh) {
        planned.push_back({entry.record, s});
        continue;
      }
      const Planned& first = planned[it->second.planned];
      if (SameRate(first.record, entry.record)) continue;
      return Located(
          sources[s].label,
          LineError(entry.line, entry.record.CharCode + " on " + std::to_string(entry.record.Date) +
                                    " differs from " + sources[first.source].label + ":" +
                                    std::to_string(it->second.line)));
    }
  }
  return planned;
}

}  // namespace importer
