// Provenance: every run that reaches the database leaves one document in the
// collection `imports` beside the rates, and `--history` shows the latest ones.
// The service never reads it.
//
// Thread-safety: `Sha256` is a pure function; the others block on the
// database, each on its own pooled client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "importer/records/plan.h"
#include "mongo/blocking.h"

namespace importer {

inline constexpr const char* kImportsCollection = "imports";
inline constexpr size_t kMaxRefusedListed = 10;

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string Sha256(std::string_view bytes);

struct SourceDigest {
  std::string name;
  std::string sha256;
  uint64_t records = 0;
};

// A record that the database refused, and where it was read.
struct RefusedRecord {
  std::string charCode;
  int64_t date = 0;
  std::string source;  // "label" or "label:member"
  uint32_t line = 0;
};

// A run's document:
//   {started: Date, ended: Date, outcome: "done" | "failed", status: 0 | 2,
//    error: "..." (when failed),
//    refused: [{char_code: "USD", date: 20261030, source: "a.csv", line: 2}]
//      (when the database refused records it names, at most kMaxRefusedListed),
//    sources: [{name: "eurofxref-hist.zip", sha256: "<64 hex digits>", records: 222166}],
//    counts: {inserted: 0, updated: 0, unchanged: 222166}}
// The counts are what the run wrote, whatever its outcome: a failed run counts
// the records written before the failure.
struct Run {
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  int status = 0;
  std::string error;  // empty when done
  std::vector<RefusedRecord> refused;
  std::vector<SourceDigest> sources;
  Tally counts;  // `read` and `duplicates` unused
};

errors::Error RecordRun(const mongo::BlockingDatabase& db, const Run& run);

// The latest `count` runs as a table, oldest first, one line each after a
// header line.
errors::Result<std::string> History(const mongo::BlockingDatabase& db, int64_t count);

}  // namespace importer
