/*
 * Checks how a configuration is written as JSON and how it is read from the environment. The
 * reading test runs each case with PORT and DB set or unset by scope guards, which put the
 * process-wide variables back before the next case starts.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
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

// Sets or unsets one variable for the scope, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied before the variable changes, since setenv or unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the guard, as a string literal does.
  const char* name_;
  // No value means the variable was unset, which is distinct from set but empty.
  std::optional<std::string> old_;
};

TEST(GetConfig, AnUnsetVariableTakesItsDefaultASetOneItsValueVerbatim) {
  struct Case {
    std::optional<std::string> port, db;
    std::string wantPort, wantDb;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ":2550", ""},
      {"", "", "", ""},
      {" 127.0.0.1:80 ", "mongodb://h/ x", " 127.0.0.1:80 ", "mongodb://h/ x"},
  };
  for (const Case& c : cases) {
    const ScopedEnv port("PORT", c.port), db("DB", c.db);
    const config::Config got = config::GetConfig();
    EXPECT_EQ(got.PORT, c.wantPort);
    EXPECT_EQ(got.DB, c.wantDb);
  }
}

}  // namespace
