/*
 * Finds rates that leap against the same currency's neighbours in time. FirstJump turns planned
 * and stored rates into points, sorts them by currency and day, keeps one per day and compares
 * adjacent pairs; JumpText then words the result. JumpText needs the same plan that the jump was
 * found in, because a jump holds indexes into it, not records.
 */
#include "importer/check/plausible.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace importer {
namespace {

// Splits YYYYMMDD by its digits: 20261030 gives 2026, 10 and 30. The date must be a real calendar
// day, as nothing is checked here.
std::chrono::sys_days Day(int64_t date) {
  return std::chrono::year_month_day(std::chrono::year(static_cast<int>(date / 10000)),
                                     std::chrono::month(static_cast<unsigned>(date / 100 % 100)),
                                     std::chrono::day(static_cast<unsigned>(date % 100)));
}

// One rate per unit of a currency on a day; `planned` is -1 for a stored one.
struct Point {
  uint64_t key;  // Rate::Key: by currency, then date
  int64_t planned;
  // Days since 1970, as YYYYMMDD cannot be subtracted: 20261101 - 20261031 is 70 for one day.
  int32_t day;
  uint32_t date;
  double rate;

  uint64_t Currency() const { return key >> 32; }
};

Point PointOf(uint64_t key, double perUnit, int64_t planned) {
  const uint32_t date = DateOf(key);
  return {key, planned, static_cast<int32_t>(Day(date).time_since_epoch().count()), date, perUnit};
}

}  // namespace

// Goes through a day count, so months and years carry over: 20261030 and 3 days give 20261102.
int64_t AddDays(int64_t date, int days) {
  const std::chrono::year_month_day shifted(Day(date) + std::chrono::days(days));
  return int64_t{static_cast<int>(shifted.year())} * 10000 +
         static_cast<unsigned>(shifted.month()) * 100 + static_cast<unsigned>(shifted.day());
}

std::optional<Jump> FirstJump(const std::vector<Planned>& plan, const StoredRecords& stored) {
  std::vector<Point> points;
  points.reserve(plan.size() + stored.rates().size());
  for (size_t i = 0; i < plan.size(); ++i) {
    const Rate& rate = plan[i].rate();
    points.push_back(PointOf(rate.Key(), rate.PerUnit(), static_cast<int64_t>(i)));
  }
  for (const StoredRate& rate : stored.rates()) {
    points.push_back(PointOf(rate.key, rate.PerUnit(), -1));
  }
  // By currency and day; on one day the stored rate first, then the planned one replacing it.
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    return a.key != b.key ? a.key < b.key : a.planned < b.planned;
  });
  // One point per currency and day: the last of its day.
  const auto last = std::unique(points.rbegin(), points.rend(),
                                [](const Point& a, const Point& b) { return a.key == b.key; });
  // Running backwards, unique keeps the last point of each key and packs the survivors at the end
  // of the vector; last.base() is where they begin, so what lies before it is dropped.
  points.erase(points.begin(), last.base());
  std::optional<Jump> first;
  for (size_t i = 1; i < points.size(); ++i) {
    const Point& earlier = points[i - 1];
    const Point& later = points[i];
    if (later.Currency() != earlier.Currency() || later.day - earlier.day > kJumpDays) continue;
    if (earlier.planned < 0 && later.planned < 0) continue;  // stored data is not judged
    const double factor = later.rate / earlier.rate;
    if (factor <= kMaxJump && factor >= 1 / kMaxJump) continue;
    // A stored later rate turns the ratio round: planned 900 before stored 90 gives 0.1, reported
    // as 10 at the planned day.
    const Jump jump =
        later.planned >= 0
            ? Jump{static_cast<size_t>(later.planned), earlier.date, earlier.planned, factor}
            : Jump{static_cast<size_t>(earlier.planned), later.date, later.planned, 1 / factor};
    // Pairs come in currency order, so the lowest plan index has to be searched for; on a tie the
    // jump from the earlier neighbour stays.
    if (!first || jump.planned < first->planned) first = jump;
  }
  return first;
}

std::string JumpText(const std::vector<SourceEntries>& sources, const std::vector<Planned>& plan,
                     const Jump& jump) {
  const Planned& planned = plan[jump.planned];
  char factor[32];
  // Below 1, two significant digits keep a small factor visible: 0.012 would print as 0.0 with one
  // decimal.
  std::snprintf(factor, sizeof factor, jump.factor >= 1 ? "%.1f" : "%.2g", jump.factor);
  const std::string text = std::string(planned.rate().Code()) + " on " +
                           std::to_string(planned.rate().date) + " is " + factor + "x its ";
  const std::string otherDate = std::to_string(jump.otherDate);
  if (jump.otherPlanned < 0) return text + "stored rate of " + otherDate;
  const Planned& other = plan[static_cast<size_t>(jump.otherPlanned)];
  const std::string place = sources[other.source].Place(*other.entry);
  const std::string line = std::to_string(other.entry->line);
  return text + "rate of " + otherDate +
         (place == sources[planned.source].Place(*planned.entry) ? " on line " + line
                                                                 : " at " + place + ":" + line);
}

}  // namespace importer
