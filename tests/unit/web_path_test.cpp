/*
 * Checks how a request target is cut into path and query, and which spelling of the path is used
 * for routing. Each case runs SplitTarget and hands the resulting path to RoutingPath. If either
 * step refuses, no routed path is left.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "web/internal/path.h"

namespace {

struct TargetCase {
  std::string target;
  std::optional<std::string> routed;  // nullopt: not a valid target
  std::string query;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << testing::PrintToString(c.target); }

class RoutingPathTest : public testing::TestWithParam<TargetCase> {};

TEST_P(RoutingPathTest, RoutesTheClientsEncodingUnlessCanonical) {
  const TargetCase& tc = GetParam();
  std::optional<std::string> routed;
  std::string query;
  // Lent to RoutingPath and declared out here so that it outlives the result, which is copied into
  // `routed`.
  std::string scratch;
  if (const auto parts = web::SplitTarget(tc.target)) {
    query = std::string(parts->query);
    if (const auto path = web::RoutingPath(parts->path, scratch)) routed = std::string(*path);
  }
  EXPECT_EQ(routed, tc.routed);
  EXPECT_EQ(query, tc.query);
}

// A path is decoded if escaping the decoded form gives back what was sent: "/a%20b" becomes "/a b"
// and returns to "/a%20b". "/curr%65ncy" would return as "/currency", so it stays as sent.
// Likewise "%2F" is not turned into a separator. Dot segments and double slashes are kept, and an
// empty path is valid, unlike an absent one.
INSTANTIATE_TEST_SUITE_P(
    Table, RoutingPathTest,
    testing::Values(TargetCase{"/currency", "/currency", ""},
                    TargetCase{"/currency?date=1&pretty", "/currency", "date=1&pretty"},
                    TargetCase{"/currency?a?b", "/currency", "a?b"},
                    // Not the canonical escaping of "/currency": routed as sent.
                    TargetCase{"/curr%65ncy", "/curr%65ncy", ""},
                    // Canonical escapes are decoded; lower-case hex digits are not canonical.
                    TargetCase{"/a%20b", "/a b", ""}, TargetCase{"/a%3Fb", "/a?b", ""},
                    TargetCase{"/a%3fb", "/a%3fb", ""}, TargetCase{"/a%2Fb", "/a%2Fb", ""},
                    TargetCase{"/%E2%82%AC", "/\xE2\x82\xAC", ""}, TargetCase{"/a+b!", "/a+b!", ""},
                    TargetCase{"//currency/./..", "//currency/./..", ""},
                    TargetCase{"/bad%zz", std::nullopt, ""}, TargetCase{"/bad%2", std::nullopt, ""},
                    // Absolute form: the path (possibly empty) and the query.
                    TargetCase{"http://host:80/currency?pretty", "/currency", "pretty"},
                    TargetCase{"http://host", "", ""}, TargetCase{"http://host?x=1", "", "x=1"},
                    TargetCase{"*", "*", ""}, TargetCase{"currency", std::nullopt, ""},
                    TargetCase{"://host/a", std::nullopt, ""}));

}  // namespace
