// The fields of a record as the inputs write them and as a record holds them:
// a rate, a day (the integer YYYYMMDD) and a currency code.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/error.h"

namespace importer {

// A rate as the files write it ("1.1172"): a positive, finite decimal number.
errors::Result<double> ParseRate(std::string_view text);

// A day as the files write it, "2026-10-30" or "30 October 2026", as 20261030;
// the day must exist in the calendar.
errors::Result<int64_t> ParseDay(std::string_view text);

// Whether YYYYMMDD is a day of the calendar (years 1 to 9999).
bool IsCalendarDay(int64_t date);

// Three capital letters A-Z.
bool IsCurrencyCode(std::string_view text);

}  // namespace importer
