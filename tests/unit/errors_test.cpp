#include <gtest/gtest.h>

#include <string>

#include "errors/error.h"

namespace {

errors::Result<int> Half(int n) {
  if (n % 2 != 0) return errors::Error::New(std::to_string(n) + " is odd");
  return n / 2;
}

// Two steps in one function: each takes its own hidden temporary.
errors::Result<int> Quarter(int n) {
  ASSIGN_OR_RETURN(const int half, Half(n));
  ASSIGN_OR_RETURN(const int quarter, Half(half));
  return quarter;
}

// A function that returns something other than an error.
std::string Describe(int n) {
  ASSIGN_OR_RETURN(const int quarter, Quarter(n),
                   [](const errors::Error& err) { return "failed: " + err.Text(); });
  return "quarter " + std::to_string(quarter);
}

TEST(AssignOrReturn, NamesTheValueOrReturnsTheFailure) {
  const auto quarter = Quarter(12);
  ASSERT_TRUE(quarter.ok());
  EXPECT_EQ(*quarter, 3);

  // The failure of the step that failed, the first or a later one.
  EXPECT_EQ(Quarter(6).error().Text(), "3 is odd");

  EXPECT_EQ(Describe(8), "quarter 2");
  EXPECT_EQ(Describe(5), "failed: 5 is odd");
  EXPECT_EQ(Describe(10), "failed: 5 is odd");
}

}  // namespace
