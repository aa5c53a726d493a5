#include "config/config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConfigToJson, PortThenMaskedEscapedDb) {
  std::string out;
  ASSERT_FALSE(
      json::Encode(out, config::Config{":2550", "mongodb://u:p@h/rates?w=1&ssl=true&appName=<x>"}));
  EXPECT_EQ(
      out,
      R"({"PORT":":2550","DB":"mongodb://u:xxxxx@h/rates?w=1\u0026ssl=true\u0026appName=\u003cx\u003e"})");

  std::string empty;
  ASSERT_FALSE(json::Encode(empty, config::Config{"", ""}));
  EXPECT_EQ(empty, R"({"PORT":"","DB":""})");
}

}  // namespace
