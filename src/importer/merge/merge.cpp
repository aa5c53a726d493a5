/*
 * Builds the plan in one pass over the sources, in their order, looking up each entry by its
 * rate's key and then by its id, if it has one. Both maps hold indices into the plan, which lead a
 * conflict back to the earlier entry and its place. The first conflict ends the pass with an
 * error.
 */
#include "importer/merge/merge.h"

#include <unordered_map>

#include "importer/failure.h"

namespace importer {
namespace {

std::string Named(const Rate& rate) {
  return std::string(rate.Code()) + " on " + std::to_string(rate.date);
}

std::string PlaceOf(const std::vector<SourceEntries>& sources, const Planned& planned) {
  return sources[planned.source].Place(*planned.entry) + ":" + std::to_string(planned.entry->line);
}

}  // namespace

errors::Result<std::vector<Planned>> Merge(const std::vector<SourceEntries>& sources) {
  std::vector<Planned> planned;
  std::unordered_map<uint64_t, size_t> byKey;  // index into `planned`
  // The keys are views that own no bytes, so the ids must stay in place in the sources while the
  // map is in use.
  std::unordered_map<std::string_view, size_t> byId;
  for (size_t s = 0; s < sources.size(); ++s) {
    const NameTable& names = sources[s].records.names();
    for (const Entry& entry : sources[s].entries()) {
      const Planned here{&entry, &names, s};
      auto fault = [&](const std::string& what) {
        return Located(sources[s].Place(entry), LineError(entry.line, what));
      };
      const auto [key, freshKey] = byKey.try_emplace(entry.rate.Key(), planned.size());
      if (!freshKey) {
        const Planned& first = planned[key->second];
        // Each rate is compared through the name table of its own source, as the two may come from
        // different sources.
        if (SameRate(first.rate(), *first.names, entry.rate, names)) continue;
        return fault(Named(entry.rate) + " differs from " + PlaceOf(sources, first));
      }
      if (entry.rate.hasId) {
        const auto [id, freshId] = byId.try_emplace(entry.rate.IdBytes(), planned.size());
        if (!freshId) {
          const Planned& other = planned[id->second];
          return fault("\"_id\" " + here.record().ID + " is also the _id of " +
                       Named(other.rate()) + " at " + PlaceOf(sources, other));
        }
      }
      planned.push_back(here);
    }
  }
  return planned;
}

}  // namespace importer
