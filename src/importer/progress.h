// Progress and the closing summary. Progress goes to standard error: on a
// terminal as a bar redrawn in place (at most ten times a second), otherwise
// as one line every kLineSeconds; with --quiet not at all.
//
// Thread-safety: a `Progress` is used by one thread; the functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "importer/records/plan.h"

namespace importer {

inline constexpr double kLineSeconds = 5;

enum class ProgressStyle { kBar, kLines, kNone };

// kNone when quiet, else kBar when standard error is a terminal, else kLines.
ProgressStyle StyleFor(bool quiet);

// "reading 1,234 records 5,678/s" or, with a total,
// "writing [######              ] 1,234/5,000 records 5,678/s 1 s left".
std::string ProgressLine(const std::string& phase, uint64_t done, uint64_t total, double seconds,
                         bool bar);

class Progress {
 public:
  // `total` 0: not known in advance.
  Progress(ProgressStyle style, std::string phase, uint64_t total);
  void Update(uint64_t done);
  // Draws the last state; a bar then gives its line back.
  void Finish(uint64_t done);

 private:
  void Draw(uint64_t done);

  ProgressStyle style_;
  std::string phase_;
  uint64_t total_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_;
};

// One line: each source's tally, then the total and the time taken:
// "a.csv: read 10, duplicates 1, inserted 7, updated 1, unchanged 1; total: read 10, ... in
// 0.4 s", where a duplicate repeats a record read before it with the same name, nominal and
// value and is written once. A dry run has only the records read and their duplicates.
std::string Summary(const std::vector<std::string>& labels, const std::vector<Tally>& tallies,
                    double seconds, bool dryRun);

}  // namespace importer
