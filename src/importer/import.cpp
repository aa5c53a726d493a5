#include "importer/import.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "config/config.h"
#include "importer/failure.h"
#include "importer/formats.h"
#include "importer/merge.h"
#include "importer/plausible.h"
#include "importer/progress.h"
#include "importer/source.h"
#include "importer/writer.h"
#include "mongo/dial.h"
#include "store/valute.h"

namespace importer {
namespace {

int Fail(const std::string& text, int status) {
  std::fprintf(stderr, "currency-import: %s\n", text.c_str());
  return status;
}

// Every source read and parsed, or the first failure.
errors::Result<std::vector<SourceEntries>> ReadAll(const Options& options,
                                                   const CurrencyNames& names) {
  std::vector<SourceEntries> sources;
  Progress progress(StyleFor(options.quiet), "reading", 0);
  uint64_t records = 0;
  for (const std::string& source : options.sources) {
    const std::string label = SourceLabel(source);
    auto bytesResult = ReadSource(source);
    if (!bytesResult.ok()) return bytesResult.error();
    auto& bytes = *bytesResult;
    auto parsed = Parse(label, bytes, names, kMaxRecords - records);
    if (!parsed.ok()) return parsed.error();
    records += parsed->entries.size();
    progress.Update(records);
    sources.push_back(std::move(*parsed));
  }
  progress.Finish(records);
  return sources;
}

}  // namespace

int Import(const Options& options) {
  const auto started = std::chrono::steady_clock::now();
  auto namesResult = LoadCurrencyNames();
  if (!namesResult.ok()) return Fail(namesResult.error().Text(), kExitBadInput);
  auto& names = *namesResult;
  auto sourcesResult = ReadAll(options, names);
  if (!sourcesResult.ok())
    return Fail(sourcesResult.error().Text(), ExitStatus(sourcesResult.error()));
  auto& sources = *sourcesResult;
  auto planResult = Merge(sources);
  if (!planResult.ok()) return Fail(planResult.error().Text(), kExitBadInput);
  auto& plan = *planResult;

  std::vector<std::string> labels;
  std::vector<Tally> tallies(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    labels.push_back(sources[i].label);
    tallies[i].read = sources[i].entries.size();
  }
  auto summarize = [&] {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!options.quiet) {
      std::printf("%s\n", Summary(labels, tallies, seconds, options.dryRun).c_str());
    }
    return kExitDone;
  };
  // Before any write: a rate that jumps from its currency's earlier one, in the input or
  // against the stored records read for the comparison.
  auto jumped = [&](const StoredRecords& stored) -> std::optional<std::string> {
    if (options.acceptJumps) return std::nullopt;
    const std::optional<Jump> jump = FirstJump(plan, stored);
    if (!jump) return std::nullopt;
    const Planned& p = plan[jump->planned];
    return Located(sources[p.source].Place(*p.entry),
                   LineError(p.entry->line, JumpText(p.record(), *jump)))
        .Text();
  };
  if (options.dryRun) {
    if (const auto jump = jumped({})) return Fail(*jump, kExitBadInput);
    return summarize();
  }

  auto sessionResult = mongo::Dial(config::GetConfig().DB);
  if (!sessionResult.ok()) return Fail(sessionResult.error().Text(), kExitUnavailable);
  const mongo::DB::Session& session = **sessionResult;
  // The unique index first: from here on no write can add a second record of a key.
  if (errors::Error err = EnsureIndexes(session, store::kCollection)) {
    return Fail(err.Text(), kExitUnavailable);
  }
  auto conflicts = ForeignIds(session, store::kCollection, plan);
  if (!conflicts.ok()) return Fail(conflicts.error().Text(), kExitUnavailable);
  if (!conflicts->empty()) {
    const IdConflict& c = conflicts->front();
    const Entry& entry = *plan[c.planned].entry;
    return Fail(Located(sources[plan[c.planned].source].Place(entry),
                        LineError(entry.line, "\"_id\" " + entry.record.ID +
                                                  " belongs to the stored record of " +
                                                  c.owner.CharCode + " on " +
                                                  std::to_string(c.owner.Date)))
                    .Text(),
                kExitBadInput);
  }
  const auto [first, last] = std::minmax_element(
      plan.begin(), plan.end(),
      [](const Planned& a, const Planned& b) { return a.record().Date < b.record().Date; });
  // From as early as a planned rate's earlier one may lie.
  auto readStored = [&] {
    return ReadStored(session, store::kCollection, DaysBefore(first->record().Date, kJumpDays),
                      last->record().Date);
  };
  auto stored = readStored();
  if (!stored.ok()) return Fail(stored.error().Text(), kExitUnavailable);
  if (const auto jump = jumped(*stored)) return Fail(*jump, kExitBadInput);
  Changes changes = Compare(plan, *stored);

  Progress progress(StyleFor(options.quiet), "writing",
                    changes.inserts.size() + changes.updates.size());
  uint64_t records = 0;
  auto apply = [&](const std::vector<size_t>& indices, Write write) {
    const uint64_t before = records;
    Written written = Apply(session, store::kCollection, plan, indices, write,
                            [&](uint64_t n) { progress.Update(before + n); });
    records += written.records;
    return written;
  };
  auto failed = [&](const std::string& text, bool recordRefused) {
    progress.Finish(records);
    return Fail(text + " (" + std::to_string(records) +
                    (recordRefused
                         ? " records written before the database refused one; importing again "
                           "stops at the same record until the cause is removed)"
                         : " records written before the failure; importing again completes it)"),
                kExitUnavailable);
  };
  Written inserted = apply(changes.inserts, Write::kInsert);
  if (inserted.err) return failed(inserted.err.Text(), inserted.documentRefused);
  if (!inserted.refused.empty()) {
    // Another run wrote these records since they were read: compare them again.
    stored = readStored();
    if (!stored.ok()) return Fail(stored.error().Text(), kExitUnavailable);
    const Changes again = Compare(plan, *stored);
    if (!again.inserts.empty()) {
      const model::Valute& r = plan[again.inserts.front()].record();
      return failed("the database refused " + r.CharCode + " on " + std::to_string(r.Date) +
                        " as the duplicate of a key other than (char_code, date)",
                    true);
    }
    std::sort(inserted.refused.begin(), inserted.refused.end());
    std::erase_if(changes.inserts, [&](size_t i) {
      return std::binary_search(inserted.refused.begin(), inserted.refused.end(), i);
    });
    changes.updates = again.updates;
  }
  const Written updated = apply(changes.updates, Write::kUpdate);
  if (updated.err) return failed(updated.err.Text(), updated.documentRefused);
  progress.Finish(records);
  Count(plan, changes, tallies);
  return summarize();
}

}  // namespace importer
