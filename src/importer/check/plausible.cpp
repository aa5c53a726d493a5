#include "importer/check/plausible.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace importer {
namespace {

std::chrono::sys_days Day(int64_t date) {
  return std::chrono::year_month_day(std::chrono::year(static_cast<int>(date / 10000)),
                                     std::chrono::month(static_cast<unsigned>(date / 100 % 100)),
                                     std::chrono::day(static_cast<unsigned>(date % 100)));
}

// One rate per unit of a currency on a day; `planned` is -1 for a stored one.
struct Point {
  uint64_t key;  // Rate::Key: by currency, then date
  int64_t planned;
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

int64_t DaysBefore(int64_t date, int days) {
  const std::chrono::year_month_day earlier(Day(date) - std::chrono::days(days));
  return int64_t{static_cast<int>(earlier.year())} * 10000 +
         static_cast<unsigned>(earlier.month()) * 100 + static_cast<unsigned>(earlier.day());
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
  // By currency and day; on one day a planned rate after the stored one it replaces.
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    return a.key != b.key ? a.key < b.key : a.planned < b.planned;
  });
  const Point* earlier = nullptr;  // the last point of the latest earlier day of the currency
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    if (i > 0 && p.Currency() != points[i - 1].Currency()) earlier = nullptr;
    if (p.planned >= 0 && earlier != nullptr && p.day - earlier->day <= kJumpDays) {
      const double factor = p.rate / earlier->rate;
      if (factor > kMaxJump || factor < 1 / kMaxJump) {
        return Jump{static_cast<size_t>(p.planned), earlier->date, factor};
      }
    }
    const bool lastOfDay = i + 1 == points.size() || points[i + 1].key != p.key;
    if (lastOfDay) earlier = &p;
  }
  return std::nullopt;
}

std::string JumpText(const model::Valute& record, const Jump& jump) {
  char factor[32];
  std::snprintf(factor, sizeof factor, jump.factor >= 1 ? "%.1f" : "%.2g", jump.factor);
  return record.CharCode + " on " + std::to_string(record.Date) + " is " + factor +
         "x its rate of " + std::to_string(jump.earlierDate);
}

}  // namespace importer
