/*
 * Reports a running phase on standard error and builds the closing summary text. StyleFor picks
 * the style, Update draws at most once per interval, and Finish draws the last count whatever the
 * time. Both go through Draw, which has ProgressLine compose the text from the count and the time
 * since construction.
 */
#include "importer/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "importer/text.h"

namespace importer {
namespace {

constexpr int kBarWidth = 24;
constexpr auto kRedraw = std::chrono::milliseconds(100);

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A dry run leaves out the counts that only a write phase fills.
std::string Tallied(const Tally& t, bool dryRun) {
  std::string text =
      "read " + std::to_string(t.read) + ", duplicates " + std::to_string(t.duplicates);
  if (!dryRun) {
    text += ", inserted " + std::to_string(t.inserted) + ", updated " + std::to_string(t.updated) +
            ", unchanged " + std::to_string(t.unchanged);
  }
  return text;
}

}  // namespace

// The bar redraws its line with control characters, so it is used only on a terminal; redirected
// output gets whole lines.
ProgressStyle StyleFor(bool quiet) {
  if (quiet) return ProgressStyle::kNone;
  return isatty(STDERR_FILENO) ? ProgressStyle::kBar : ProgressStyle::kLines;
}

// With 50 of 200 done in 10 s, the rate is 5/s, the bar has 24 * 50 / 200 = 6 marks, and ceil(150
// / 5) = 30 s are left. A total of 0 means unknown: no bar, no total and no time left.
std::string ProgressLine(const std::string& phase, uint64_t done, uint64_t total, double seconds,
                         bool bar) {
  const double rate = seconds > 0 ? done / seconds : 0;
  std::string line = phase + " ";
  if (total > 0 && bar) {
    // The min keeps `filled` within the bar's width when more is done than the total; otherwise
    // the padding length would go negative.
    const int filled = static_cast<int>(kBarWidth * std::min<uint64_t>(done, total) / total);
    line += "[" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + "] ";
  }
  line += Grouped(done);
  if (total > 0) line += "/" + Grouped(total);
  line += " records " + Grouped(static_cast<uint64_t>(rate)) + "/s";
  // These conditions rule out a division by zero and, as the counts are unsigned, a wrapped total
  // - done.
  if (total > 0 && rate > 0 && done < total) {
    line +=
        " " + std::to_string(static_cast<uint64_t>(std::ceil((total - done) / rate))) + " s left";
  }
  return line;
}

// Setting drawn_ to the start makes the first draw wait a full interval, so a short phase shows
// only its final line.
Progress::Progress(ProgressStyle style, std::string phase, uint64_t total)
    : style_(style),
      phase_(std::move(phase)),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      drawn_(start_) {}

void Progress::Update(uint64_t done) {
  const auto now = std::chrono::steady_clock::now();
  const auto interval =
      style_ == ProgressStyle::kBar
          ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRedraw)
          : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(kLineSeconds));
  if (style_ == ProgressStyle::kNone || now - drawn_ < interval) return;
  drawn_ = now;
  Draw(done);
}

// The bar's line has no line end until here, so call this before printing anything else to
// standard error.
void Progress::Finish(uint64_t done) {
  if (style_ == ProgressStyle::kNone) return;
  Draw(done);
  if (style_ == ProgressStyle::kBar) std::fputs("\n", stderr);
}

void Progress::Draw(uint64_t done) {
  const std::string line =
      ProgressLine(phase_, done, total_, Since(start_), style_ == ProgressStyle::kBar);
  if (style_ == ProgressStyle::kBar) {
    // Back to the line's start, and the rest of any longer earlier line erased.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
}

// `labels` and `tallies` run in parallel: tallies[i] belongs to labels[i], so there must be at
// least as many tallies as labels.
std::string Summary(const std::vector<std::string>& labels, const std::vector<Tally>& tallies,
                    double seconds, bool dryRun) {
  std::string line;
  Tally total;
  for (size_t i = 0; i < labels.size(); ++i) {
    line += labels[i] + ": " + Tallied(tallies[i], dryRun) + "; ";
    total.read += tallies[i].read;
    total.duplicates += tallies[i].duplicates;
    total.inserted += tallies[i].inserted;
    total.updated += tallies[i].updated;
    total.unchanged += tallies[i].unchanged;
  }
  char time[32];
  std::snprintf(time, sizeof time, " in %.1f s", seconds);
  line += "total: " + Tallied(total, dryRun) + time;
  if (dryRun) line += " (dry run: nothing written)";
  return line;
}

}  // namespace importer
