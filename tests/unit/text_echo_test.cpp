/*
 * Compares text::Echo and text::QuoteEcho with expected output for inputs below, at and above the
 * limit. Both must cut at the same byte and report the kept and total sizes; the quoted form also
 * escapes, and puts its note after the closing quote.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/echo.h"

namespace {

struct EchoCase {
  std::string name;
  std::string input;
  std::string echo;    // text::Echo
  std::string quoted;  // text::QuoteEcho
};

// Only the name is printed, since the inputs can be 2000 bytes long.
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class EchoTest : public testing::TestWithParam<EchoCase> {};

TEST_P(EchoTest, ShowsAtMostTheLimitAndMarksTheCut) {
  const EchoCase& tc = GetParam();
  EXPECT_EQ(text::Echo(tc.input), tc.echo);
  EXPECT_EQ(text::QuoteEcho(tc.input), tc.quoted);
}

// Exactly at the limit nothing is cut. The expected notes spell out 1024, so a new limit means
// changing them too.
const std::string kLimitA(text::kEchoLimit, 'a');
// "é" is two bytes; starting one byte early puts a sequence across the limit.
const std::string kAcross = std::string(text::kEchoLimit - 1, 'a') + "\xC3\xA9" + "zz";

// kAcross has 1023 + 2 + 2 = 1027 bytes. A cut at 1024 would split the two-byte character, so it
// falls at 1023. For the stray bytes, giving back three leaves 1024 - 3 = 1021.
INSTANTIATE_TEST_SUITE_P(
    Table, EchoTest,
    testing::Values(EchoCase{"Empty", "", "", "\"\""},
                    EchoCase{"Short", "a\x01\"", "a\x01\"", R"("a\x01\"")"},
                    EchoCase{"AtTheLimit", kLimitA, kLimitA, "\"" + kLimitA + "\""},
                    EchoCase{"OverTheLimit", kLimitA + "b",
                             kLimitA + "... (cut at 1024 of 1025 bytes)",
                             "\"" + kLimitA + "\"... (cut at 1024 of 1025 bytes)"},
                    EchoCase{"NeverInsideASequence", kAcross,
                             kAcross.substr(0, 1023) + "... (cut at 1023 of 1027 bytes)",
                             "\"" + kAcross.substr(0, 1023) + "\"... (cut at 1023 of 1027 bytes)"},
                    // Stray continuation bytes are not a sequence: at most
                    // three are given back, so the cut still comes near the limit.
                    EchoCase{"StrayContinuationBytes", std::string(2000, '\x80'),
                             std::string(1021, '\x80') + "... (cut at 1021 of 2000 bytes)",
                             "\"" +
                                 [] {
                                   std::string s;
                                   // Quoting turns each of the 1021 kept bytes into four
                                   // characters, so the limit counts input bytes, not output.
                                   for (int i = 0; i < 1021; ++i) s += "\\x80";
                                   return s;
                                 }() +
                                 "\"... (cut at 1021 of 2000 bytes)"}),
    [](const testing::TestParamInfo<EchoCase>& info) { return info.param.name; });

}  // namespace
