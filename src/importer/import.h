// The whole import: read and check every source, then write the records into
// the collection `valute` of the database that DB names (read as the service
// reads it), record the run in `imports`, and report.
//
// Thread-safety: runs on the calling thread; call it once per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace importer {

struct Options {
  std::vector<std::string> sources;
  bool dryRun = false;
  bool acceptJumps = false;  // write rates that jump from their currency's earlier ones
  bool quiet = false;
};

// The exit status: 0 done, 1 bad input (nothing written), 2 database or
// network failure. Errors go to standard error, the summary to standard output.
int Import(const Options& options);

// Prints the latest `count` runs recorded in the collection `imports` as a
// table (provenance.h); the same exit statuses.
int ShowHistory(int64_t count);

}  // namespace importer
