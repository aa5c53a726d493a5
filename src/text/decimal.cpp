/*
 * Settles the sign and the syntax before any arithmetic, so malformed text is kSyntax even when
 * its leading digits alone would overflow.
 */
#include "text/decimal.h"

namespace text {

Decimal ReadDecimal(std::string_view text, const DecimalRules& rules) {
  std::string_view digits = text;
  const bool negative = rules.sign && !digits.empty() && digits.front() == '-';
  if (rules.sign && !digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {.fault = DecimalFault::kSyntax};
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return {.fault = DecimalFault::kSyntax};
  }
  // The magnitude may reach 2^63, the size of the most negative value.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (char ch : digits) {
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    // Tested before multiplying, so magnitude never passes 2^63: after 922337203685477580 a digit
    // 8 still fits, while 9 lowers the limit to 922337203685477579 and is refused.
    if (magnitude > (kMaxMagnitude - digit) / 10) return {.fault = DecimalFault::kRange};
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude == kMaxMagnitude) return {.fault = DecimalFault::kRange};
  // Negating while unsigned turns 2^63 into the most negative int64_t without signed overflow.
  const int64_t value =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (value < rules.min || value > rules.max) return {.fault = DecimalFault::kRange};
  return {.value = value};
}

}  // namespace text
