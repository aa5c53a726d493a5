#include "importer/import.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "mongo/blocking.h"
#include "mongo/uri.h"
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

// A jump, at the planned record, with what to do when both rates are right.
std::string JumpFault(const std::vector<SourceEntries>& sources, const std::vector<Planned>& plan,
                      const Jump& jump) {
  return FaultAt(sources, plan[jump.planned],
                 JumpText(sources, plan, jump) + "; if both are right, import with --accept-jumps");
}

// How the database phase ended; `wrote` once any write was sent. `counts`
// are what was written (and found unchanged) up to the end, whatever the
// outcome; `refused` the records that the database refused, where known
// (indices into the plan).
struct Outcome {
  int status = kExitDone;
  std::string error;
  bool wrote = false;
  Tally counts;
  std::vector<size_t> refused;
};

Outcome Failed(std::string text, int status) {
  Outcome outcome;
  outcome.status = status;
  outcome.error = std::move(text);
  return outcome;
}

// Everything after the connection: indexes, the checks against the stored
// records, the writes. Fills `tallies` when done.
Outcome WriteAll(const Options& options, const mongo::BlockingDatabase& db,
                 const std::vector<SourceEntries>& sources, const std::vector<Planned>& plan,
                 std::vector<Tally>& tallies) {
  const char* coll = store::kCollection;
  // The unique index first: from here on no write can add a second record of a key.
  if (errors::Error err = EnsureIndexes(db, coll, Indexes::kUnique)) {
    return Failed(err.Text(), kExitUnavailable);
  }
  auto conflicts = ForeignIds(db, coll, plan);
  if (!conflicts.ok()) return Failed(conflicts.error().Text(), kExitUnavailable);
  if (!conflicts->empty()) {
    // The first by line: the conflicts come in the order the database found them.
    const IdConflict& c = *std::min_element(
        conflicts->begin(), conflicts->end(),
        [](const IdConflict& a, const IdConflict& b) { return a.planned < b.planned; });
    const Planned& p = plan[c.planned];
    return Failed(FaultAt(sources, p,
                          "\"_id\" " + p.record().ID + " belongs to the stored record of " +
                              c.owner.CharCode + " on " + std::to_string(c.owner.Date)),
                  kExitBadInput);
  }
  const auto dates = std::minmax_element(
      plan.begin(), plan.end(),
      [](const Planned& a, const Planned& b) { return a.rate().date < b.rate().date; });
  // As far either way as a planned rate's neighbours may lie.
  const int64_t firstDate = AddDays(dates.first->rate().date, -kJumpDays);
  const int64_t lastDate = AddDays(dates.second->rate().date, kJumpDays);
  auto readStored = [&] { return ReadStored(db, coll, plan, firstDate, lastDate); };
  auto stored = readStored();
  if (!stored.ok()) return Failed(stored.error().Text(), ExitStatus(stored.error()));
  if (!options.acceptJumps) {
    if (const std::optional<Jump> jump = FirstJump(plan, *stored)) {
      return Failed(JumpFault(sources, plan, *jump), kExitBadInput);
    }
  }
  Changes changes = Compare(plan, *stored);

  Progress progress(StyleFor(options.quiet), "writing",
                    changes.inserts.size() + changes.updates.size());
  Tally counts;  // as written so far
  counts.unchanged = plan.size() - changes.inserts.size() - changes.updates.size();
  auto apply = [&](const std::vector<size_t>& indices, Write write) {
    const uint64_t before = counts.inserted + counts.updated;
    Written written =
        Apply(db, coll, plan, indices, write, [&](uint64_t n) { progress.Update(before + n); });
    (write == Write::kInsert ? counts.inserted : counts.updated) += written.records;
    return written;
  };
  auto partly = [&](const std::string& text, bool recordRefused, std::vector<size_t> refused) {
    const uint64_t records = counts.inserted + counts.updated;
    progress.Finish(records);
    Outcome outcome = Failed(
        text + " (" + std::to_string(records) +
            (recordRefused ? " records written before the database refused one; importing again "
                             "stops at the same record until the cause is removed)"
                           : " records written before the failure; importing again completes it)"),
        kExitUnavailable);
    outcome.wrote = true;
    outcome.counts = counts;
    std::sort(refused.begin(), refused.end());
    outcome.refused = std::move(refused);
    return outcome;
  };
  Written inserted = apply(changes.inserts, Write::kInsert);
  if (inserted.err) {
    return partly(inserted.err.Text(), inserted.documentRefused, std::move(inserted.rejected));
  }
  if (!inserted.refused.empty()) {
    // Another run wrote these records since they were read: compare them again.
    stored = readStored();
    if (!stored.ok()) return partly(stored.error().Text(), false, {});
    const Changes again = Compare(plan, *stored);
    if (!again.inserts.empty()) {
      const model::Valute r = plan[again.inserts.front()].record();
      return partly("the database refused " + r.CharCode + " on " + std::to_string(r.Date) +
                        " as the duplicate of a key other than (char_code, date)",
                    true, again.inserts);
    }
    std::sort(inserted.refused.begin(), inserted.refused.end());
    std::erase_if(changes.inserts, [&](size_t i) {
      return std::binary_search(inserted.refused.begin(), inserted.refused.end(), i);
    });
    changes.updates = again.updates;
    counts.unchanged = plan.size() - changes.inserts.size() - changes.updates.size();
  }
  Written updated = apply(changes.updates, Write::kUpdate);
  if (updated.err) {
    return partly(updated.err.Text(), updated.documentRefused, std::move(updated.rejected));
  }
  progress.Finish(counts.inserted + counts.updated);
  Count(plan, changes, tallies);
  if (errors::Error err = EnsureIndexes(db, coll, Indexes::kOthers)) {
    Outcome outcome = Failed(err.Text(), kExitUnavailable);
    outcome.wrote = true;
    outcome.counts = counts;
    return outcome;
  }
  return {kExitDone, "", true, counts, {}};
}

// Which servers a failure to reach the database is about, since the driver's
// text names none: DB unset means the default server, as for the service (an
// operator who forgot to set DB learns it here); else the hosts that DB names.
std::string WithServersTried(std::string text) {
  const char* db = std::getenv("DB");
  if (db == nullptr) {
    return text + " (DB is not set, so the default was tried: localhost:27017, database test)";
  }
  if (!text.starts_with("no reachable servers")) return text;
  const auto settings = mongo::ParseConnectionString(db);
  if (!settings.ok()) return text;
  std::string hosts;
  for (const std::string& host : settings->hosts) hosts += (hosts.empty() ? "" : ", ") + host;
  return text + " (tried the hosts that DB names: " + hosts + ")";
}

int FailUnreached(const errors::Error& err) {
  return Fail(WithServersTried(err.Text()), kExitUnavailable);
}

// The records of the plan that the database refused, where they were read.
std::vector<RefusedRecord> RefusedRecords(const std::vector<SourceEntries>& sources,
                                          const std::vector<Planned>& plan,
                                          const std::vector<size_t>& refused) {
  std::vector<RefusedRecord> records;
  for (size_t i = 0; i < refused.size() && i < kMaxRefusedListed; ++i) {
    const Planned& p = plan[refused[i]];
    records.push_back({std::string(p.rate().Code()), p.rate().date,
                       sources[p.source].Place(*p.entry), p.entry->line});
  }
  return records;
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
    tallies[i].read = tallies[i].duplicates = sources[i].records.size();
  }
  for (const Planned& p : plan) --tallies[p.source].duplicates;  // Merge dropped the rest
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
    if (jump) return Fail(JumpFault(sources, plan, *jump), kExitBadInput);
    return summarize();
  }

  ASSIGN_OR_RETURN(const auto db, mongo::BlockingDatabase::Dial(config::GetConfig().DB),
                   FailUnreached);
  Outcome outcome = WriteAll(options, db, sources, plan, tallies);
  if (outcome.wrote) {
    const Run run{started,
                  std::chrono::system_clock::now(),
                  outcome.status,
                  outcome.error,
                  RefusedRecords(sources, plan, outcome.refused),
                  input.digests,
                  outcome.counts};
    if (errors::Error err = RecordRun(db, run); err && outcome.status == kExitDone) {
      outcome = Failed("the rates are written, but not the run's record in " +
                           std::string(kImportsCollection) + ": " + err.Text(),
                       kExitUnavailable);
    }
  }
  if (outcome.status == kExitUnavailable && !outcome.wrote) {
    outcome.error = WithServersTried(std::move(outcome.error));
  }
  if (outcome.status != kExitDone) return Fail(outcome.error, outcome.status);
  return summarize();
}

int ShowHistory(int64_t count) {
  ASSIGN_OR_RETURN(const auto db, mongo::BlockingDatabase::Dial(config::GetConfig().DB),
                   FailUnreached);
  ASSIGN_OR_RETURN(const std::string table, History(db, count), FailUnreached);
  std::fputs(table.c_str(), stdout);
  return kExitDone;
}

}  // namespace importer
