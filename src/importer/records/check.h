// The one check that every record passes before anything is written, whatever
// format it was read from (ECB records after their conversion).
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <string_view>

#include "errors/error.h"
#include "model/model.h"

namespace importer {

inline constexpr size_t kMaxNameBytes = 200;

// The record's first fault, or none:
//   - `char_code` three capital letters A-Z;
//   - `date` a day of the calendar, as the integer YYYYMMDD;
//   - `name` not empty, valid UTF-8 without control characters (C0 and DEL:
//     the service would echo them in every answer), at most kMaxNameBytes bytes;
//   - `nominal` a whole number from 1 to 2^53 (beyond it a double skips integers),
//     judged as the input wrote it where it was written as a number, since its
//     conversion to a double rounds 2^53 + 1 to 2^53 and may hide a fraction;
//   - `value` finite and greater than 0.
// The fault's text names the field, and the code once the code is known good:
// "USD: \"value\" must be finite and greater than 0, not inf". `nominalAsWritten`, when not empty,
// is the JSON number the input gave for `nominal` ("9007199254740993", "1.5e1").
errors::Error CheckRecord(const model::Valute& record, std::string_view nominalAsWritten = {});

// Whether the JSON number `text` is a whole number from 1 to 2^53, exactly as
// written: "100", "1e2" and "100.0" are; "1.5", "9007199254740993" and "0" are not.
bool IsWholeNominal(std::string_view text);

}  // namespace importer
