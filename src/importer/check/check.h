// The one check that every record passes before anything is written, whatever
// format it was read from (ECB records after their conversion):
//   - `char_code` three capital letters A-Z;
//   - `date` a day of the calendar, as the integer YYYYMMDD;
//   - `name` not empty, valid UTF-8, at most kMaxNameBytes bytes;
//   - `nominal` a whole number from 1 to 2^53 (beyond it a double skips integers);
//   - `value` finite and greater than 0.
// The fault's text names the field, and the code once the code is known good:
// "USD: \"value\" must be finite and greater than 0, not inf".
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>

#include "errors/error.h"
#include "model/model.h"

namespace importer {

inline constexpr size_t kMaxNameBytes = 200;

// The record's first fault, or none.
errors::Error CheckRecord(const model::Valute& record);

}  // namespace importer
