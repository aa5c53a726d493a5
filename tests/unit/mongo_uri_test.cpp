#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mongo/uri.h"
#include "result_support.h"

namespace mongo {

// Readable failure messages for the table below.
void PrintTo(const Settings& s, std::ostream* os) {
  *os << "hosts=[";
  for (const std::string& h : s.hosts) *os << h << ";";
  *os << "] db=" << s.database << " user=" << s.user << " pass=" << s.password << " ssl=" << s.ssl
      << " direct=" << s.direct << " appName=" << s.appName << " authSource=" << s.authSource
      << " mech=" << s.authMechanism << " maxPool=" << s.maxPoolSize << " minPool=" << s.minPoolSize
      << " idle=" << s.maxIdleTimeMS << " mode=" << static_cast<int>(s.readPreference)
      << " tagSets=" << s.readPreferenceTags.size() << " w=" << s.w;
}

}  // namespace mongo

namespace {

using mongo::ReadMode;
using mongo::Settings;

const std::vector<std::string> kLocal = {":27017"};

struct Accepted {
  std::string uri;
  Settings want;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << testing::PrintToString(c.uri); }

class AcceptedStrings : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedStrings, ReadIntoSettings) {
  const auto [settings, err] = Split(mongo::ParseConnectionString(GetParam().uri));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(settings, GetParam().want);
}

const std::string k128(128, 'a');

INSTANTIATE_TEST_SUITE_P(
    ConnectionString, AcceptedStrings,
    testing::Values(
        // Hosts and database.
        Accepted{"", {.hosts = kLocal}}, Accepted{"mongodb://", {.hosts = kLocal}},
        Accepted{"db1,db2:27018/rates", {.hosts = {"db1:27017", "db2:27018"}, .database = "rates"}},
        Accepted{"mongodb://h:1/", {.hosts = {"h:1"}}},
        Accepted{"h,,[::1],[::1]:5,::1",
                 {.hosts = {"h:27017", ":27017", "[::1]:27017", "[::1]:5", "::1"}}},
        Accepted{"MONGODB://h", {.hosts = {"MONGODB:"}, .database = "/h"}},
        // Credentials: decoding, no password, ":" and "@" in the password.
        Accepted{"mongodb://us+er%41:p%3A+w@h/db",
                 {.hosts = {"h:27017"}, .database = "db", .user = "us erA", .password = "p: w"}},
        Accepted{"u@h", {.hosts = {"h:27017"}, .user = "u"}},
        Accepted{"u:a:b@c@h", {.hosts = {"c@h:27017"}, .user = "u", .password = "a:b"}},
        // Options: empty items, "=" inside the value, repetition.
        Accepted{"h?", {.hosts = {"h:27017"}}}, Accepted{"h?&;;&", {.hosts = {"h:27017"}}},
        Accepted{"h?appName=a=b", {.hosts = {"h:27017"}, .appName = "a=b"}},
        Accepted{"h?replicaSet=a&replicaSet=b", {.hosts = {"h:27017"}, .replicaSet = "b"}},
        Accepted{"h?authSource=x;authMechanism=PLAIN&gssapiServiceName=s&w=majority",
                 {.hosts = {"h:27017"},
                  .w = "majority",
                  .authSource = "x",
                  .authMechanism = "PLAIN",
                  .gssapiServiceName = "s"}},
        Accepted{"h?j=t&wtimeoutMS=+5", {.hosts = {"h:27017"}, .j = true, .wtimeoutMS = 5}},
        Accepted{"h?j=False", {.hosts = {"h:27017"}, .j = false}},
        // "ssl" and "connect" only ever switch on.
        Accepted{"h?ssl=true&ssl=false", {.hosts = {"h:27017"}, .ssl = true}},
        Accepted{"h?ssl=1", {.hosts = {"h:27017"}, .ssl = true}},
        Accepted{"h?ssl=T;ssl=TRUE&ssl=True", {.hosts = {"h:27017"}, .ssl = true}},
        Accepted{"h?ssl=0&ssl=f&ssl=F&ssl=FALSE&ssl=false&ssl=False", {.hosts = {"h:27017"}}},
        Accepted{"h?connect=direct&connect=replicaSet", {.hosts = {"h:27017"}, .direct = true}},
        Accepted{"h?appName=" + k128, {.hosts = {"h:27017"}, .appName = k128}},
        // An "@" in an option value of a string that reads as written.
        Accepted{"h:1?appName=a@b", {.hosts = {"h:1"}, .appName = "a@b"}},
        // Pool options.
        Accepted{"h?maxPoolSize=0", {.hosts = {"h:27017"}}},
        Accepted{"h?maxPoolSize=-1&minPoolSize=0&maxIdleTimeMS=9223372036854775807",
                 {.hosts = {"h:27017"}, .maxPoolSize = -1, .maxIdleTimeMS = 9223372036854775807}},
        // Read preference and tag sets, in either order; blanks around tags trimmed.
        Accepted{"h?readPreference=nearest",
                 {.hosts = {"h:27017"}, .readPreference = ReadMode::kNearest}},
        Accepted{"h?readPreferenceTags=dc: ny , rack :1&readPreference=secondary&"
                 "readPreferenceTags=dc:sf",
                 {.hosts = {"h:27017"},
                  .readPreference = ReadMode::kSecondary,
                  .readPreferenceTags = {{{"dc", "ny"}, {"rack", "1"}}, {{"dc", "sf"}}}}},
        Accepted{"h?readPreference=primaryPreferred&readPreferenceTags=a:\xC2\xA0"
                 "b\t",
                 {.hosts = {"h:27017"},
                  .readPreference = ReadMode::kPrimaryPreferred,
                  .readPreferenceTags = {{{"a", "b"}}}}}));

struct Refused {
  std::string uri;
  std::string text;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << testing::PrintToString(c.uri); }

class RefusedStrings : public testing::TestWithParam<Refused> {};

TEST_P(RefusedStrings, FailWithExactText) {
  const auto [settings, err] = Split(mongo::ParseConnectionString(GetParam().uri));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionString, RefusedStrings,
    testing::Values(
        Refused{"h?ssl", "connection option must be key=value: ssl"},
        Refused{"h?a=1&=x", "connection option must be key=value: =x"},
        Refused{"h?w=", "connection option must be key=value: w="},
        Refused{"h?SSL=true", "unsupported connection URL option: SSL=true"},
        Refused{"h?foo=a=b", "unsupported connection URL option: foo=a=b"},
        Refused{"h?connect=auto", "unsupported connection URL option: connect=auto"},
        Refused{":pass@h", "credentials must be provided as user:pass@host"},
        Refused{"@h", "credentials must be provided as user:pass@host"},
        Refused{"u%zz@h", R"(cannot unescape username in URL: "u%zz")"},
        Refused{"u%4@h", R"(cannot unescape username in URL: "u%4")"},
        // The raw user name in quotes: escapes for the quote, the backslash, controls, bytes
        // that are no UTF-8, blanks, format characters; printable characters as they are.
        Refused{
            "\"\\\n\x01\x7f\xff\xC2\xA0\xE2\x80\x8B\xF3\xA0\x80\x81\xF0\x9F\x98\x80\xE4\xB8\xAD%@h",
            "cannot unescape username in URL: "
            R"("\"\\\n\x01\x7f\xff\u00a0\u200b\U000e0001)"
            "\xF0\x9F\x98\x80\xE4\xB8\xAD%\""},
        Refused{"u:%@h", "cannot unescape password in URL"},
        Refused{"h?j=yes", "bad value for j: yes"},
        // A value of "ssl" that is no truth value never leaves TLS off unsaid.
        Refused{"h?ssl=yes", "bad value for ssl: yes"},
        Refused{"h?ssl=on", "bad value for ssl: on"},
        Refused{"h?ssl=true&ssl=off", "bad value for ssl: off"},
        Refused{"h?ssl=tRUE", "bad value for ssl: tRUE"},
        Refused{"h?wtimeoutMS=1.5", "bad value for wtimeoutMS: 1.5"},
        Refused{"h?wtimeoutMS=-1", "bad value (negative) for wtimeoutMS: -1"},
        Refused{"h?appName=" + k128 + "b", "appName too long, must be < 128 bytes: " + k128 + "b"},
        Refused{"h?maxPoolSize=ten", "bad value for maxPoolSize: ten"},
        Refused{"h?maxPoolSize=9223372036854775808",
                "bad value for maxPoolSize: 9223372036854775808"},
        Refused{"h?maxPoolSize=+-1", "bad value for maxPoolSize: +-1"},
        Refused{"h?minPoolSize=-3", "bad value (negative) for minPoolSize: -3"},
        Refused{"h?minPoolSize= 3", "bad value for minPoolSize:  3"},
        Refused{"h?maxIdleTimeMS=-0x1", "bad value for maxIdleTimeMS: -0x1"},
        Refused{"h?maxIdleTimeMS=-1", "bad value (negative) for maxIdleTimeMS: -1"},
        Refused{"h?readPreference=Primary", "bad value for readPreference: Primary"},
        Refused{"h?readPreferenceTags=dc:ny",
                "readPreferenceTagSet may not be specified when readPreference is primary"},
        Refused{"h?readPreference=secondary&readPreferenceTags=dc:ny,rack",
                "bad value for readPreferenceTags: dc:ny,rack"},
        Refused{"h?readPreference=secondary&readPreferenceTags=a:b:c",
                "bad value for readPreferenceTags: a:b:c"},
        // Option errors come first, in the order written, before the primary test.
        Refused{"h?readPreferenceTags=a:b&j=x", "bad value for j: x"},
        // An option list that may begin inside a password shows none of it.
        Refused{"u:p?ss@h/db", "connection option must be key=value: xxxxx@h/db"},
        Refused{"u:p?w=1&j=x@h", "bad value for j: xxxxx@h"},
        Refused{"u:a/Pw7Secret?x@host/", "connection option must be key=value: xxxxx@host/"},
        Refused{"mongodb://u:a/b?c=d&e@f@h", "connection option must be key=value: xxxxx@h"},
        Refused{"us?er:pw@h", "connection option must be key=value: er:xxxxx@h"}));

struct MaskCase {
  std::string input;
  std::string want;
};

TEST(ConnectionStringMask, HidesOnlyWhatMayBePassword) {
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
      // An "@" after a "?" of a string that does not read as written: the "?"
      // is most likely password, and so is what follows it up to the "@".
      {"mongodb://u:p?ss@h/db", "mongodb://u:xxxxx@h/db"},
      {"mongodb://u:p?s?s@h:1/db?w=1&appName=a@b", "mongodb://u:xxxxx@h:1/db?w=1&appName=a@b"},
      {"mongodb://u:p?s@s@h", "mongodb://u:xxxxx@h"},
      {"mongodb://h:1?appName=a@b", "mongodb://h:1?appName=a@b"},
      {"mongodb://h:1/db?appName=a@b", "mongodb://h:1/db?appName=a@b"},
      {"mongodb://h?appName=a@b", "mongodb://h?appName=a@b"},
      {"mongodb://h/?appName=a:b@c", "mongodb://h/?appName=a:b@c"},
  };
  for (const MaskCase& c : cases) {
    EXPECT_EQ(mongo::MaskPassword(c.input), c.want) << c.input;
  }
}

// Every character that the reader treats specially, written raw in a
// password, in strings of each shape: the password is masked, and nothing
// else changes.
TEST(ConnectionStringMask, HidesEveryPasswordShape) {
  const std::vector<std::string> passwords = {
      "Pw7Secret", "a/Pw7Secret?x", "p@ss",   "p:ss",           "p?ss",      "?!",
      "p#ss",      "p%zz",          "p%4",    "p+s%41",         "p&w=1;x=y", "p,ss",
      "p/ss",      "a?b@c",         "p@s?x",  "a/b?c=d&e@f",    "p?w=1",     "p?j=x",
      "p=1",       "a@b/c",         "/?@#%:", "p?replicaSet=x",
  };
  struct Shape {
    std::string before, after;
    std::string maskedBefore = before;  // what stays of `before`
  };
  const std::vector<Shape> shapes = {
      {"mongodb://user:", "@h1:27017,h2/rates?authSource=admin&w=1"},
      {"user:", "@localhost"},
      {"mongodb://user:", "@[::1]:27018/"},
      {"mongodb://user:", "@h/db?appName=a@b"},
      // No other scheme is known: "mongodb+srv" is read as the user name.
      {"mongodb+srv://user:", "@cluster.example", "mongodb+srv:"},
  };
  for (const Shape& shape : shapes) {
    for (const std::string& password : passwords) {
      const std::string uri = shape.before + password + shape.after;
      EXPECT_EQ(mongo::MaskPassword(uri), shape.maskedBefore + "xxxxx" + shape.after) << uri;
      const errors::Result<mongo::Settings> read = mongo::ParseConnectionString(uri);
      if (!read.ok()) {
        EXPECT_EQ(read.error().Text().find(password), std::string::npos) << read.error().Text();
      }
    }
  }
}

TEST(ConnectionStringDefaults, DatabaseMechanismAuthSourceAndPoolLimit) {
  struct Case {
    std::string uri;
    std::string database, mechanism, authDatabase;
    std::optional<uint64_t> poolLimit;
  };
  const std::vector<Case> cases = {
      {"u:p@h", "test", "SCRAM-SHA-1", "admin", 4096},
      {"u:p@h/rates?maxPoolSize=0", "rates", "SCRAM-SHA-1", "rates", 4096},
      {"u:p@h/rates?authSource=users&maxPoolSize=7", "rates", "SCRAM-SHA-1", "users", 7},
      {"u@h/rates?authMechanism=MONGO-CR&maxPoolSize=-2", "rates", "MONGODB-CR", "rates",
       std::nullopt},
      {"u@h/rates?authMechanism=PLAIN", "rates", "PLAIN", "$external", 4096},
      {"u@h/rates?authMechanism=GSSAPI", "rates", "GSSAPI", "$external", 4096},
      {"u@h/rates?authMechanism=MONGODB-X509", "rates", "MONGODB-X509", "$external", 4096},
      {"u@h/rates?authMechanism=PLAIN&authSource=x", "rates", "PLAIN", "x", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto [settings, err] = Split(mongo::ParseConnectionString(c.uri));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(settings.DefaultDatabase(), c.database);
    EXPECT_EQ(settings.Mechanism(), c.mechanism);
    EXPECT_EQ(settings.AuthDatabase(), c.authDatabase);
    EXPECT_EQ(settings.PoolLimit(), c.poolLimit);
  }
}

}  // namespace
