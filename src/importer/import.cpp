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
    auto bytesResult = ReadSource(source);
    if (!bytesResult.ok()) return bytesResult.error();
    auto& bytes = *bytesResult;
    auto parsed = Parse(label, bytes, names);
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
  if (options.dryRun) return summarize();

  auto sessionResult = mongo::Dial(config::GetConfig().DB);
  if (!sessionResult.ok()) return Fail(sessionResult.error().Text(), kExitUnavailable);
  auto& session = *sessionResult;
  const auto exists = CollectionExists(*session, kCollection);
  if (!exists.ok()) return Fail(exists.error().Text(), kExitUnavailable);
  if (*exists) {
    if (errors::Error err = EnsureIndexes(*session, kCollection)) {
      return Fail(err.Text(), kExitUnavailable);
    }
  }
  const auto [first, last] = std::minmax_element(
      plan.begin(), plan.end(),
      [](const Planned& a, const Planned& b) { return a.record().Date < b.record().Date; });
  auto storedResult = plan.empty() || !*exists ? errors::Result<StoredRecords>(StoredRecords{})
                                               : ReadStored(*session, kCollection,
                                                            first->record().Date, last->record().Date);
  if (!storedResult.ok()) return Fail(storedResult.error().Text(), kExitUnavailable);
  auto& stored = *storedResult;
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
  if (!*exists) {
    if (errors::Error err = EnsureIndexes(*session, kCollection)) {
      return Fail(err.Text(), kExitUnavailable);
    }
  }
  return summarize();
}

}  // namespace importer
