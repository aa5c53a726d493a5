// currency-import: fills the collection `valute` with exchange rates.
#include <CLI/CLI.hpp>
#include <csignal>

#include "importer/failure.h"
#include "importer/import.h"

int main(int argc, char** argv) {
  // A closed standard output (`currency-import ... | head`) fails the write
  // with EPIPE instead of ending the import part-way.
  std::signal(SIGPIPE, SIG_IGN);
  importer::Options options;
  CLI::App app(
      "Imports exchange rates into the collection valute of the MongoDB database that the "
      "environment variable DB names (the service's connection string). Every source is read "
      "and checked before anything is written; records are identified by (char_code, date), "
      "so importing the same data again changes nothing.",
      "currency-import");
  int64_t history = 0;
  auto* sourceOption =
      app.add_option("SOURCE", options.sources,
                     "a file, - for standard input, or an http:// or https:// URL; ECB CSV or XML "
                     "(also zipped) or JSON records, recognised by content");
  auto* historyOption =
      app.add_option("--history", history,
                     "print the latest N runs recorded in the collection imports, and import "
                     "nothing")
          ->expected(0, 1)
          ->default_str("10")
          ->check(CLI::PositiveNumber)
          ->excludes(sourceOption);
  app.add_flag("--dry-run", options.dryRun, "read and check every source, write nothing");
  app.add_flag("--accept-jumps", options.acceptJumps,
               "write rates that differ more than 3x from their currency's rate of up to 31 "
               "days before (refused otherwise)");
  app.add_flag("-q,--quiet", options.quiet, "print only errors");
  app.set_version_flag("--version", "currency-import " CURRENCY_VERSION);
  app.footer("Exit status: 0 done, 1 bad input (nothing written), 2 database or network failure.");
  try {
    app.parse(argc, argv);
    if (historyOption->count() == 0 && options.sources.empty()) throw CLI::RequiredError("SOURCE");
  } catch (const CLI::ParseError& e) {
    // --help and --version end here too, with status 0.
    return app.exit(e) == 0 ? importer::kExitDone : importer::kExitBadInput;
  }
  if (historyOption->count() > 0) return importer::ShowHistory(history > 0 ? history : 10);
  return importer::Import(options);
}
