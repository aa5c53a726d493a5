// Reading a whole decimal number: one optional sign where the caller allows
// it, then one or more ASCII digits and nothing else (no blanks, no base
// prefix, no fraction), within the caller's bounds. Leading zeros are read as
// digits. The caller words the failure; the reading says which kind it was:
// not a number at all, or a number outside the bounds (or outside 64 bits).
//
//   text::ReadDecimal("-42")                                 -> -42
//   text::ReadDecimal("+42", {.sign = false})                -> kSyntax
//   text::ReadDecimal("65536", {.sign = false, .max = 65535}) -> kRange
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace text {

struct DecimalRules {
  bool sign = true;  // one leading '+' or '-' allowed
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
};

enum class DecimalFault {
  kNone,
  kSyntax,  // not an optional sign and digits
  kRange,   // digits, but the value lies outside the bounds
};

struct [[nodiscard]] Decimal {
  int64_t value = 0;  // meaningful only without a fault
  DecimalFault fault = DecimalFault::kNone;

  bool ok() const { return fault == DecimalFault::kNone; }
};

Decimal ReadDecimal(std::string_view text, const DecimalRules& rules = {});

}  // namespace text
