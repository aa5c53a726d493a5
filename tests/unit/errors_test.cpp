#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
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

// A failure with detail of its own, as a storage error carries its code.
class Coded final : public errors::Failure {
 public:
  explicit Coded(int code) : code(code) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, IsTheVeryFailureHandedUpWithItsDetail) {
  const errors::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(none.As<Coded>(), nullptr);

  const errors::Error coded(std::make_shared<const Coded>(7));
  const errors::Error handedUp = coded;
  EXPECT_TRUE(handedUp);
  EXPECT_EQ(handedUp, coded);
  ASSERT_NE(handedUp.As<Coded>(), nullptr);
  EXPECT_EQ(handedUp.As<Coded>()->code, 7);
  EXPECT_EQ(handedUp.Text(), "code 7");

  // Equal texts are still two failures; a plain one has no detail.
  const errors::Error a = errors::Error::New("same"), b = errors::Error::New("same");
  EXPECT_EQ(a.Text(), b.Text());
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.As<Coded>(), nullptr);

  EXPECT_EQ(errors::ErrnoText(EPIPE), "Broken pipe");
}

TEST(Result, HoldsAValueOrAFailureNeverBoth) {
  const errors::Result<std::string> value = std::string("rates");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "rates");
  EXPECT_FALSE(value.error());

  const errors::Error failure = errors::Error::New("down");
  const errors::Result<std::string> failed = failure;
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), failure);

  // One made without either says so rather than holding a value by chance.
  const errors::Result<int> empty;
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "errors::Result holds no value");
}

}  // namespace
