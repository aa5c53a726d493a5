#include "config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MaskCase {
  std::string input;
  std::string want;
};

TEST(ConfigMaskPassword, HidesOnlyThePasswordOfTheUserInformation) {
  const std::vector<MaskCase> cases = {
      {"", ""},
      {"mongodb://", "mongodb://"},
      {"mongodb://localhost:27017/rates", "mongodb://localhost:27017/rates"},
      {"mongodb://user:secret@h1:27017,h2/rates?authSource=admin&w=1",
       "mongodb://user:xxxxx@h1:27017,h2/rates?authSource=admin&w=1"},
      {"user:secret@localhost", "user:xxxxx@localhost"},
      // The scheme is recognised only in lower case; anything else is read
      // as part of the user information.
      {"MONGODB://user:secret@h", "MONGODB:xxxxx@h"},
      {"mongodb://user@h/db", "mongodb://user@h/db"},
      {"mongodb://user:@h/db", "mongodb://user:@h/db"},
      {"mongodb://:secret@h", "mongodb://:xxxxx@h"},
      {"mongodb://user:se:cr%40et@h/db", "mongodb://user:xxxxx@h/db"},
      // Beyond the first "@", what may still be password is masked up to the
      // last "@" before the options, though the reader ends the password at
      // the first; the character that ends the user name stays.
      {"mongodb://u:p@ss@127.0.0.1:27017/", "mongodb://u:xxxxx@127.0.0.1:27017/"},
      {"mongodb://u:p@s:s@h1,h2@h3/db?w=1", "mongodb://u:xxxxx@h3/db?w=1"},
      {"mongodb://user@name:secret@h/db", "mongodb://user@xxxxx@h/db"},
      {"mongodb://user@secret@h", "mongodb://user@xxxxx@h"},
      {"mongodb://:p@ss@h", "mongodb://:xxxxx@h"},
      {"mongodb://u:@@h", "mongodb://u:xxxxx@h"},
      {"mongodb://u@@h", "mongodb://u@@h"},
      // A database name is no place for an "@": it is masked with the rest.
      {"mongodb://u:p@h/d@b", "mongodb://u:xxxxx@b"},
      // An "@" among the options is no credential.
      {"mongodb://h/db?appName=a@b&x=y:z", "mongodb://h/db?appName=a@b&x=y:z"},
      {"mongodb://u:p@h/db?appName=a@b", "mongodb://u:xxxxx@h/db?appName=a@b"},
      {"mongodb://u:p@ss@h/db?appName=a@b", "mongodb://u:xxxxx@h/db?appName=a@b"},
  };
  for (const MaskCase& c : cases) {
    EXPECT_EQ(config::MaskPassword(c.input), c.want) << c.input;
  }
}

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
