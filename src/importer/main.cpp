// currency-import: fills the collection `valute` with exchange rates.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <limits>

#include "importer/failure.h"
#include "importer/import.h"

namespace {

// --history's N: a whole number from 1 up; CLI11's own number checks would
// name the range of a double.
CLI::Validator RunCount() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const char* const last = text.data() + text.size();
        int64_t n = 0;
        const auto whole = std::from_chars(text.data(), last, n);
        if (whole.ec == std::errc() && whole.ptr == last && n >= 1) return "";
        double number = 0;
        const bool numeric =
            !text.empty() && std::from_chars(text.data(), last, number).ptr == last;
        if (!numeric) return "not a number: " + text;
        return "N must be a whole number from 1 to " +
               std::to_string(std::numeric_limits<int64_t>::max()) + ", not " + text;
      },
      "N");
}

}  // namespace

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
                     "(also zipped) or JSON records, recognised by content")
          ->option_text("...");  // in place of "TEXT ... Excludes: --history"
  auto* historyOption =
      app.add_option("--history", history,
                     "print the latest N runs recorded in the collection imports (10 when N is "
                     "left out), and import nothing; takes no SOURCE")
          ->expected(0, 1)
          ->check(RunCount())
          ->option_text("[N]")  // in place of "INT=10 Excludes: SOURCE", said in the text
          ->excludes(sourceOption);
  app.add_flag("--dry-run", options.dryRun,
               "read and check every source (rates that jump within the input included) and "
               "print how many records each holds; connect to no database, write nothing");
  app.add_flag("--accept-jumps", options.acceptJumps,
               "write rates that differ more than 3x from their currency's nearest rate up to "
               "31 days before or after (refused otherwise)");
  app.add_flag("-q,--quiet", options.quiet, "print only errors");
  app.set_version_flag("--version", "currency-import " CURRENCY_VERSION);
  app.footer("Exit status: 0 done, 1 bad input (nothing written), 2 database or network failure.");
  try {
    app.parse(argc, argv);
    if (historyOption->count() == 0 && options.sources.empty()) throw CLI::RequiredError("SOURCE");
    // Standard input can be read once; a second "-" would read nothing.
    if (std::count(options.sources.begin(), options.sources.end(), "-") > 1) {
      throw CLI::ValidationError("SOURCE", "- (standard input) is given more than once");
    }
  } catch (const CLI::ParseError& e) {
    // --help and --version end here too, with status 0.
    return app.exit(e) == 0 ? importer::kExitDone : importer::kExitBadInput;
  }
  if (historyOption->count() > 0) return importer::ShowHistory(history > 0 ? history : 10);
  return importer::Import(options);
}
