#include "importer/import.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "config/config.h"
#include "importer/check/plausible.h"
#include "importer/failure.h"
#include "importer/formats/formats.h"
#include "importer/merge/merge.h"
#include "importer/progress.h"
#include "importer/read/source.h"
#include "importer/write/provenance.h"
#include "importer/write/writer.h"
#include "mongo/dial.h"
#include "store/valute.h"

namespace importer {
namespace {

int Fail(const std::string& text, int status) {
  std::fprintf(stderr, "currency-import: %s\n", text.c_str());
  return status;
}

// For ASSIGN_OR_RETURN in the functions that return an exit status: a failure
// reported with `status`, or with the status of its kind (failure.h).
auto FailWith(int status) {
  return [status](const errors::Error& err) { return Fail(err.Text(), status); };
}
int FailByKind(const errors::Error& err) { return Fail(err.Text(), ExitStatus(err)); }

// Every source read and parsed, with the digest of its bytes.
struct Input {
  std::vector<SourceEntries> sources;
  std::vector<SourceDigest> digests;
};

errors::Result<Input> ReadAll(const Options& options, const CurrencyNames& names) {
  Input input;
  Progress progress(StyleFor(options.quiet), "reading", 0);
  uint64_t records = 0;
  for (const std::string& source : options.sources) {
    const std::string label = SourceLabel(source);
    ASSIGN_OR_RETURN(const std::string bytes, ReadSource(source));
    ASSIGN_OR_RETURN(SourceEntries parsed, Parse(label, bytes, names, kMaxRecords - records));
    records += parsed.records.size();
    progress.Update(records);
    input.digests.push_back({label, Sha256(bytes), parsed.records.size()});
    input.sources.push_back(std::move(parsed));
  }
  progress.Finish(records);
  return input;
}

// The fault of a planned record, at its place.
std::string FaultAt(const std::vector<SourceEntries>& sources, const Planned& planned,
                    const std::string& what) {
  return Located(sources[planned.source].Place(*planned.entry),
                 LineError(planned.entry->line, what))
      .Text();
}

// How the database phase ended; `wrote` once any write was sent.
struct Outcome {
  int status = kExitDone;
  std::string error;
  bool wrote = false;
};

Outcome Failed(std::string text, int status, bool wrote = false) {
  return {status, std::move(text), wrote};
}

// Everything after the connection: indexes, the checks against the stored
// records, the writes. Fills `tallies` when done.
Outcome WriteAll(const Options& options, const mongo::DB::Session& session,
                 const std::vector<SourceEntries>& sources, const std::vector<Planned>& plan,
                 std::vector<Tally>& tallies) {
  const char* coll = store::kCollection;
  // The unique index first: from here on no write can add a second record of a key.
  if (errors::Error err = EnsureIndexes(session, coll, Indexes::kUnique)) {
    return Failed(err.Text(), kExitUnavailable);
  }
  auto conflicts = ForeignIds(session, coll, plan);
  if (!conflicts.ok()) return Failed(conflicts.error().Text(), kExitUnavailable);
  if (!conflicts->empty()) {
    const IdConflict& c = conflicts->front();
    const Planned& p = plan[c.planned];
    return Failed(FaultAt(sources, p,
                          "\"_id\" " + p.record().ID + " belongs to the stored record of " +
                              c.owner.CharCode + " on " + std::to_string(c.owner.Date)),
                  kExitBadInput);
  }
  const auto dates = std::minmax_element(
      plan.begin(), plan.end(),
      [](const Planned& a, const Planned& b) { return a.rate().date < b.rate().date; });
  // From as early as a planned rate's earlier one may lie.
  const int64_t firstDate = DaysBefore(dates.first->rate().date, kJumpDays);
  const int64_t lastDate = dates.second->rate().date;
  auto readStored = [&] { return ReadStored(session, coll, plan, firstDate, lastDate); };
  auto stored = readStored();
  if (!stored.ok()) return Failed(stored.error().Text(), ExitStatus(stored.error()));
  if (!options.acceptJumps) {
    if (const std::optional<Jump> jump = FirstJump(plan, *stored)) {
      const Planned& p = plan[jump->planned];
      return Failed(FaultAt(sources, p, JumpText(p.record(), *jump)), kExitBadInput);
    }
  }
  Changes changes = Compare(plan, *stored);

  Progress progress(StyleFor(options.quiet), "writing",
                    changes.inserts.size() + changes.updates.size());
  uint64_t records = 0;
  auto apply = [&](const std::vector<size_t>& indices, Write write) {
    const uint64_t before = records;
    Written written = Apply(session, coll, plan, indices, write,
                            [&](uint64_t n) { progress.Update(before + n); });
    records += written.records;
    return written;
  };
  auto partly = [&](const std::string& text, bool recordRefused) {
    progress.Finish(records);
    return Failed(
        text + " (" + std::to_string(records) +
            (recordRefused ? " records written before the database refused one; importing again "
                             "stops at the same record until the cause is removed)"
                           : " records written before the failure; importing again completes it)"),
        kExitUnavailable, true);
  };
  Written inserted = apply(changes.inserts, Write::kInsert);
  if (inserted.err) return partly(inserted.err.Text(), inserted.documentRefused);
  if (!inserted.refused.empty()) {
    // Another run wrote these records since they were read: compare them again.
    stored = readStored();
    if (!stored.ok()) return partly(stored.error().Text(), false);
    const Changes again = Compare(plan, *stored);
    if (!again.inserts.empty()) {
      const model::Valute r = plan[again.inserts.front()].record();
      return partly("the database refused " + r.CharCode + " on " + std::to_string(r.Date) +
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
  if (updated.err) return partly(updated.err.Text(), updated.documentRefused);
  progress.Finish(records);
  if (errors::Error err = EnsureIndexes(session, coll, Indexes::kOthers)) {
    return Failed(err.Text(), kExitUnavailable, true);
  }
  Count(plan, changes, tallies);
  return {kExitDone, "", true};
}

Tally Total(const std::vector<Tally>& tallies) {
  Tally total;
  for (const Tally& t : tallies) {
    total.read += t.read;
    total.inserted += t.inserted;
    total.updated += t.updated;
    total.unchanged += t.unchanged;
  }
  return total;
}

}  // namespace

int Import(const Options& options) {
  const auto started = std::chrono::system_clock::now();
  ASSIGN_OR_RETURN(const CurrencyNames names, LoadCurrencyNames(), FailWith(kExitBadInput));
  ASSIGN_OR_RETURN(const Input input, ReadAll(options, names), FailByKind);
  const std::vector<SourceEntries>& sources = input.sources;
  ASSIGN_OR_RETURN(const std::vector<Planned> plan, Merge(sources), FailWith(kExitBadInput));

  std::vector<std::string> labels;
  std::vector<Tally> tallies(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    labels.push_back(sources[i].label);
    tallies[i].read = sources[i].records.size();
  }
  auto summarize = [&] {
    const double seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();
    if (!options.quiet) {
      std::printf("%s\n", Summary(labels, tallies, seconds, options.dryRun).c_str());
    }
    return kExitDone;
  };
  if (options.dryRun) {
    // The input's own jumps; the stored records are not read.
    const std::optional<Jump> jump =
        options.acceptJumps ? std::nullopt : FirstJump(plan, StoredRecords(plan));
    if (jump) {
      const Planned& p = plan[jump->planned];
      return Fail(FaultAt(sources, p, JumpText(p.record(), *jump)), kExitBadInput);
    }
    return summarize();
  }

  ASSIGN_OR_RETURN(const auto session, mongo::Dial(config::GetConfig().DB),
                   FailWith(kExitUnavailable));
  Outcome outcome = WriteAll(options, *session, sources, plan, tallies);
  if (outcome.wrote) {
    const Run run{started,        std::chrono::system_clock::now(),
                  outcome.status, outcome.error,
                  input.digests,  Total(tallies)};
    if (errors::Error err = RecordRun(*session, run); err && outcome.status == kExitDone) {
      outcome = Failed("the rates are written, but not the run's record in " +
                           std::string(kImportsCollection) + ": " + err.Text(),
                       kExitUnavailable);
    }
  }
  if (outcome.status != kExitDone) return Fail(outcome.error, outcome.status);
  return summarize();
}

int ShowHistory(int64_t count) {
  ASSIGN_OR_RETURN(const auto session, mongo::Dial(config::GetConfig().DB),
                   FailWith(kExitUnavailable));
  ASSIGN_OR_RETURN(const std::string table, History(*session, count), FailWith(kExitUnavailable));
  std::fputs(table.c_str(), stdout);
  return kExitDone;
}

}  // namespace importer
