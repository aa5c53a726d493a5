#include "importer/records/fields.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "importer/text.h"

namespace importer {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

bool Digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int ToInt(std::string_view digits) {
  int value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

int DaysIn(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool IsDay(int64_t year, int64_t month, int64_t day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysIn(static_cast<int>(year), static_cast<int>(month));
}

errors::Result<int64_t> Day(int year, int month, int day, std::string_view text) {
  if (!IsDay(year, month, day)) return errors::Error::New("no such day: " + Quote(text));
  return int64_t{year} * 10000 + month * 100 + day;
}

}  // namespace

errors::Result<double> ParseRate(std::string_view text) {
  double rate = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), rate, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(rate) || rate <= 0) {
    return errors::Error::New("not a positive rate: " + Quote(text));
  }
  return rate;
}

errors::Result<int64_t> ParseDay(std::string_view text) {
  // 2026-10-30
  if (text.size() == 10 && text[4] == '-' && text[7] == '-' && Digits(text.substr(0, 4)) &&
      Digits(text.substr(5, 2)) && Digits(text.substr(8, 2))) {
    return Day(ToInt(text.substr(0, 4)), ToInt(text.substr(5, 2)), ToInt(text.substr(8, 2)), text);
  }
  // 30 October 2026
  const size_t first = text.find(' ');
  const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second != std::string_view::npos) {
    const std::string_view day = text.substr(0, first);
    const std::string_view month = text.substr(first + 1, second - first - 1);
    const std::string_view year = text.substr(second + 1);
    const auto named = std::find(kMonths.begin(), kMonths.end(), month);
    if (day.size() <= 2 && Digits(day) && year.size() == 4 && Digits(year) &&
        named != kMonths.end()) {
      return Day(ToInt(year), static_cast<int>(named - kMonths.begin()) + 1, ToInt(day), text);
    }
  }
  return errors::Error::New("not a day (YYYY-MM-DD or 30 October 2026): " + Quote(text));
}

bool IsCalendarDay(int64_t date) {
  return date > 0 && IsDay(date / 10000, date / 100 % 100, date % 100);
}

bool IsCurrencyCode(std::string_view text) {
  return text.size() == 3 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace importer
