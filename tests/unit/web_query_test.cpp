/*
 * Checks how a raw query becomes decoded name and value pairs, in the order sent and with
 * duplicates kept, plus the first decoding error. The table uses the overload that returns a new
 * object; the last test fills the same object twice.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/query.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct QueryCase {
  std::string raw;
  Pairs pairs;
  // Empty for no failure. It does not exclude `pairs`: good pairs are kept beside an error.
  std::string err;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << testing::PrintToString(c.raw); }

class ParseQueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(ParseQueryTest, SplitsDecodesAndDropsMalformedPairs) {
  const QueryCase& tc = GetParam();
  const web::QueryParams params = web::ParseQuery(tc.raw);
  EXPECT_EQ(params.pairs, tc.pairs);
  EXPECT_EQ(params.err.Text(), tc.err);
}

// Both "&" and ";" separate, and empty pieces give no pair. The first "=" splits, so "a=x=y" has
// the value "x=y". The error quotes up to three characters from the percent sign, fewer where the
// text ends: "%zz" but "%4".
INSTANTIATE_TEST_SUITE_P(
    Table, ParseQueryTest,
    testing::Values(QueryCase{"", {}, ""}, QueryCase{"pretty", {{"pretty", ""}}, ""},
                    QueryCase{"a=1&b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ""},
                    QueryCase{"&&a=1;;", {{"a", "1"}}, ""}, QueryCase{"a=x=y", {{"a", "x=y"}}, ""},
                    QueryCase{"a+b=c+d%20e%2B", {{"a b", "c d e+"}}, ""},
                    QueryCase{"k=%e2%82%AC", {{"k", "\xE2\x82\xAC"}}, ""},
                    QueryCase{"a=1&a=2", {{"a", "1"}, {"a", "2"}}, ""},
                    // A malformed pair is dropped; the first failure is kept, the rest stay.
                    QueryCase{"a=%zz&b=2&c%=3", {{"b", "2"}}, "invalid URL escape \"%zz\""},
                    QueryCase{"a=%4", {}, "invalid URL escape \"%4\""},
                    QueryCase{"x=1&a=%", {{"x", "1"}}, "invalid URL escape \"%\""},
                    QueryCase{"a=%\x01z", {}, "invalid URL escape \"%\\x01z\""}));

TEST(ParseQuery, ReusedStorageForgetsTheEarlierQuery) {
  web::QueryParams params;
  // Leaves both a pair and an error behind, so the second call has both to clear.
  web::ParseQuery("a=%zz&b=1", params);
  web::ParseQuery("c=2", params);
  EXPECT_EQ(params.pairs, (Pairs{{"c", "2"}}));
  EXPECT_FALSE(params.err);
  // Stops the test on null, since the next line dereferences the result.
  ASSERT_NE(params.First("c"), nullptr);
  EXPECT_EQ(*params.First("c"), "2");
  EXPECT_FALSE(params.Has("C"));
}

}  // namespace
