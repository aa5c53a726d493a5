// The whole import: read and check every source, then write the records into
// the collection `valute` of the database that DB names (read as the service
// reads it), record the run in `imports`, and report. Steps 1-7 finish for
// every source before the first connection, so bad input writes nothing.
//
// The steps in the order a run takes them; each folder includes the shared
// vocabulary, records/, and the steps before it, never a later one:
//   1. read       ReadSource          read/source.h       a file, "-" or a URL, whole
//   2. recognise  Parse, Detect       formats/formats.h   the format by content
//   3. unpack     ReadZip             formats/formats.h   each file of a zip, recognised again
//   4. parse      ParseEcbCsv, ParseEcbXml, ParseRecordsJson        (formats/formats.h)
//   5. convert    FromEuroRate        formats/convert.h   an ECB rate per euro to a record
//   6. merge      Merge               merge/merge.h       one record per (char_code, date)
//   7. check      FirstJump           check/plausible.h   rates that jump from their neighbours
//   8. write      EnsureIndexes, Compare, Apply  write/writer.h  idempotent, in batches
//                 RecordRun           write/provenance.h  the run's record in `imports`
// failure.h (exit statuses) and text.h sit below every step, progress.h above.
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
  bool acceptJumps = false;  // write rates that jump from their currency's neighbours
  bool quiet = false;
};

// The exit status: 0 done, 1 bad input (nothing written), 2 database or
// network failure. Errors go to standard error, the summary to standard output.
int Import(const Options& options);

// Prints the latest `count` runs recorded in the collection `imports` as a
// table (provenance.h); the same exit statuses.
int ShowHistory(int64_t count);

}  // namespace importer
