#include "importer/import.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "config/config.h"
#include "importer/failure.h"
#include "importer/formats.h"
#include "importer/merge.h"
#include "importer/progress.h"
#include "importer/source.h"
#include "importer/writer.h"
#include "mongo/dial.h"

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
    auto [bytes, err] = ReadSource(source);
    if (err) return {{}, err};
    auto [entries, parseErr] = Parse(label, bytes, names);
    if (parseErr) return {{}, parseErr};
    records += entries.size();
    progress.Update(records);
    sources.push_back({label, std::move(entries)});
  }
  progress.Finish(records);
  return {std::move(sources), {}};
}

}  // namespace

int Import(const Options& options) {
  const auto started = std::chrono::steady_clock::now();
  auto [names, namesErr] = LoadCurrencyNames();
  if (namesErr) return Fail(namesErr.Text(), kExitBadInput);
  auto [sources, readErr] = ReadAll(options, names);
  if (readErr) return Fail(readErr.Text(), ExitStatus(readErr));
  auto [plan, mergeErr] = Merge(sources);
  if (mergeErr) return Fail(mergeErr.Text(), kExitBadInput);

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
  if (options.dryRun) return summarize();

  auto [session, dialErr] = mongo::Dial(config::GetConfig().DB);
  if (dialErr) return Fail(dialErr.Text(), kExitUnavailable);
  auto [exists, existsErr] = CollectionExists(*session, kCollection);
  if (existsErr) return Fail(existsErr.Text(), kExitUnavailable);
  if (exists) {
    if (errors::Error err = EnsureIndexes(*session, kCollection)) {
      return Fail(err.Text(), kExitUnavailable);
    }
  }
  const auto [first, last] = std::minmax_element(
      plan.begin(), plan.end(),
      [](const Planned& a, const Planned& b) { return a.record.Date < b.record.Date; });
  auto [stored, storedErr] =
      plan.empty() || !exists
          ? errors::Result<StoredRecords>{}
          : ReadStored(*session, kCollection, first->record.Date, last->record.Date);
  if (storedErr) return Fail(storedErr.Text(), kExitUnavailable);
  const Changes changes = Compare(plan, stored);
  Count(plan, changes, tallies);

  Progress progress(StyleFor(options.quiet), "writing",
                    changes.inserts.size() + changes.updates.size());
  const Written written =
      Apply(*session, kCollection, plan, changes, [&progress](uint64_t n) { progress.Update(n); });
  progress.Finish(written.records);
  if (written.err) {
    return Fail(written.err.Text() + " (" + std::to_string(written.records) +
                    " records written before the failure; importing again completes it)",
                kExitUnavailable);
  }
  if (!exists) {
    if (errors::Error err = EnsureIndexes(*session, kCollection)) {
      return Fail(err.Text(), kExitUnavailable);
    }
  }
  return summarize();
}

}  // namespace importer
