/*
 * Runs text::ReadDecimal over a table of texts, each with the rules to apply and the expected
 * fault or value. The rows keep two faults apart: syntax, when the text is not digits with an
 * allowed sign, and range, when it is well formed but outside the bounds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "text/decimal.h"

namespace {

using text::DecimalFault;

struct DecimalCase {
  std::string input;
  text::DecimalRules rules;
  DecimalFault fault;
  int64_t value = 0;  // when there is no fault
};

// GoogleTest finds this function by argument type and uses it in failure messages. The quotes make
// an empty input or a leading space visible.
void PrintTo(const DecimalCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class DecimalTest : public testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalTest, ReadsSignAndDigitsWithinTheBounds) {
  const DecimalCase& tc = GetParam();
  const text::Decimal got = text::ReadDecimal(tc.input, tc.rules);
  EXPECT_EQ(got.fault, tc.fault);
  // Beside a fault the value is left unchecked, so rows with a fault can omit it.
  if (tc.fault == DecimalFault::kNone) {
    EXPECT_EQ(got.value, tc.value);
  }
}

// The default rules allow a sign and the whole int64 range, as the rows at both ends show.
constexpr text::DecimalRules kAny{};
// Leading zeros do not count against the bounds: "0080" is read as 80.
constexpr text::DecimalRules kPort{.sign = false, .min = 1, .max = 65535};

INSTANTIATE_TEST_SUITE_P(
    Table, DecimalTest,
    testing::Values(DecimalCase{"0", kAny, DecimalFault::kNone, 0},
                    DecimalCase{"+0042", kAny, DecimalFault::kNone, 42},
                    DecimalCase{"-9223372036854775808", kAny, DecimalFault::kNone, INT64_MIN},
                    DecimalCase{"9223372036854775807", kAny, DecimalFault::kNone, INT64_MAX},
                    DecimalCase{"9223372036854775808", kAny, DecimalFault::kRange},
                    DecimalCase{"-9223372036854775809", kAny, DecimalFault::kRange},
                    DecimalCase{"99999999999999999999999", kAny, DecimalFault::kRange},
                    DecimalCase{"", kAny, DecimalFault::kSyntax},
                    DecimalCase{"-", kAny, DecimalFault::kSyntax},
                    DecimalCase{"+-1", kAny, DecimalFault::kSyntax},
                    DecimalCase{" 1", kAny, DecimalFault::kSyntax},
                    DecimalCase{"1.5", kAny, DecimalFault::kSyntax},
                    DecimalCase{"0x10", kAny, DecimalFault::kSyntax},
                    // Where no sign is allowed, a sign is a syntax fault whatever follows it.
                    DecimalCase{"+80", kPort, DecimalFault::kSyntax},
                    DecimalCase{"-99999999999999999999", kPort, DecimalFault::kSyntax},
                    DecimalCase{"0080", kPort, DecimalFault::kNone, 80},
                    DecimalCase{"65535", kPort, DecimalFault::kNone, 65535},
                    DecimalCase{"0", kPort, DecimalFault::kRange},
                    DecimalCase{"65536", kPort, DecimalFault::kRange}));

}  // namespace
