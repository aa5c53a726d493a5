#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/writer.h"

namespace {

using namespace std::string_literals;

std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

struct StringCase {
  std::string input;
  std::string want;
};

TEST(JsonString, EscapesExactly) {
  const std::vector<StringCase> cases = {
      {"", R"("")"},
      {"plain ascii text 123", R"("plain ascii text 123")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x08\x0c\x01\x1f"s + '\0', R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"a=1&b=2", R"("a=1\u0026b=2")"},
      {"\x7f/'", "\"\x7f/'\""},
      // Valid multi-byte characters are written unchanged.
      {"\xd0\xa0\xd1\x83\xd0\xb1 \xe2\x82\xac \xf0\x9f\x92\xb5",
       "\"\xd0\xa0\xd1\x83\xd0\xb1 \xe2\x82\xac \xf0\x9f\x92\xb5\""},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},
      // Each byte that is not part of valid UTF-8 becomes one replacement.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong, three bytes
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"x\xe2\x82", R"("x\ufffd\ufffd")"},  // truncated at the end
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},  // truncated before ASCII
      {"\xc3<", R"("\ufffd\u003c")"},
  };
  for (const StringCase& c : cases) {
    EXPECT_EQ(Quoted(c.input), c.want) << "input bytes: " << c.input;
  }
}

// Plain text, and text of two-byte characters (Cyrillic here), is checked in
// blocks, with overlapping loads at the end; a byte that needs escaping, or
// a character that is not of two bytes, is found wherever it lies in
// whichever block.
TEST(JsonString, EscapesAtEveryPositionOfEveryLength) {
  const std::vector<StringCase> stops = {{"\"", R"(\")"},
                                         {"\n", R"(\n)"},
                                         {"&", R"(\u0026)"},
                                         {"\x80", R"(\ufffd)"},
                                         {"\xd0", R"(\ufffd)"},
                                         {"\xe2\x80\xa8", R"(\u2028)"},
                                         {"\xe2\x82\xac", "\xe2\x82\xac"}};
  struct Filler {
    std::string before, after;  // one character each
  };
  const Filler fillers[] = {{"a", "z"}, {"\xd0\xb4", "\xd0\xb6"}};
  for (const Filler& filler : fillers) {
    for (size_t length = 1; length <= 40; ++length) {
      for (size_t at = 0; at < length; ++at) {
        for (const StringCase& stop : stops) {
          std::string before, after;
          for (size_t i = 0; i < at; ++i) before += filler.before;
          for (size_t i = at + 1; i < length; ++i) after += filler.after;
          EXPECT_EQ(Quoted(before + stop.input + after), '"' + before + stop.want + after + '"')
              << "length " << length << ", at " << at << ", stop " << stop.want;
        }
      }
      std::string plain;
      for (size_t i = 0; i < length; ++i) plain += filler.before;
      EXPECT_EQ(Quoted(plain), '"' + plain + '"');
    }
  }
}

TEST(JsonString, AppendsToExistingContent) {
  std::string out = "prefix:";
  json::AppendString(out, "a<b");
  EXPECT_EQ(out, R"(prefix:"a\u003cb")");
}

struct DoubleCase {
  double input;
  std::string want;
};

TEST(JsonDouble, ShortestFormShapedToNotation) {
  const std::vector<DoubleCase> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {75.6, "75.6"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {100, "100"},
      {0.001234, "0.001234"},
      {-1234.5e-9, "-0.0000012345"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {-2.5e+300, "-2.5e+300"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {78.5451, "78.5451"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234.5e-9, "0.0000012345"},
      {0x1p50 - 0.25, "1125899906842623.8"},
      {0x1p53, "9007199254740992"},
  };
  for (const DoubleCase& c : cases) {
    std::string out;
    EXPECT_TRUE(json::AppendDouble(out, c.input));
    EXPECT_EQ(out, c.want);
  }
}

// The significant digits of a number's text: no sign, point, exponent,
// leading zeros or (for an integer written plainly) trailing zeros.
std::string SignificantDigits(std::string_view text) {
  text = text.substr(0, text.find('e'));
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// Every value reads back as itself, with the digits of the shortest
// scientific form, in the notation its magnitude asks for.
TEST(JsonDouble, ShortestDigitsReadBackForAllKindsOfValues) {
  std::vector<double> values;
  std::mt19937_64 random(20261215);
  for (int i = 0; i < 20000; ++i) {
    double bits;
    const uint64_t word = random();
    std::memcpy(&bits, &word, sizeof bits);
    if (std::isfinite(bits)) values.push_back(bits);
    // Rates: a few digits, a few decimals; and near the boundaries of the forms.
    const double powers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
    values.push_back(static_cast<double>(random() % 100000000) / powers[random() % 11]);
    values.push_back(std::nextafter(0x1p50, 0) - static_cast<double>(random() % 64) * 0.125);
    values.push_back(1e-6 + static_cast<double>(random() % 1000) * 1e-22);
    values.push_back(static_cast<double>(random() % (uint64_t{1} << 53)));
    values.push_back(1.0 / static_cast<double>(random() % 1000 + 1));
  }
  for (double value : values) {
    std::string out;
    ASSERT_TRUE(json::AppendDouble(out, value));
    double back = 0;
    const auto read = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_EQ(read.ptr, out.data() + out.size()) << out;
    EXPECT_EQ(back, value) << out;
    char shortest[32];
    const auto end =
        std::to_chars(shortest, std::end(shortest), value, std::chars_format::scientific).ptr;
    EXPECT_EQ(SignificantDigits(out), SignificantDigits({shortest, end})) << out;
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    EXPECT_EQ(out.find('e') == std::string::npos, plain) << out;
  }
}

// The number form the long way: the digits and exponent of to_chars'
// shortest scientific form, placed by hand.
std::string ShapedByHand(double value) {
  char buffer[40];
  const auto end =
      std::to_chars(buffer, std::end(buffer), value, std::chars_format::scientific).ptr;
  std::string text(buffer, end);
  std::string sign;
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const size_t e = text.find('e');
  const std::string mantissa = text.substr(0, e);
  const int exponent = std::stoi(text.substr(e + 1));
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + std::to_string(std::abs(exponent));
  }
  std::string digits = mantissa;
  std::erase(digits, '.');
  if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
  const auto pointAt = static_cast<size_t>(exponent) + 1;
  if (pointAt >= digits.size()) return sign + digits + std::string(pointAt - digits.size(), '0');
  return sign + digits.substr(0, pointAt) + "." + digits.substr(pointAt);
}

// The writer's short ways to the number form give the same text as the long
// way, byte for byte: rates of every count of decimals, integers, values
// around the bounds of the forms and of the short ways, any bits.
TEST(JsonDouble, SameTextAsTheShortestFormPlacedByHand) {
  std::vector<double> values = {0.0,
                                -0.0,
                                5e-324,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                1e-6,
                                0x1p50,
                                0x1p53,
                                1e21};
  std::mt19937_64 random(20261218);
  const auto below = [&random](uint64_t n) { return random() % n; };
  for (int i = 0; i < 20000; ++i) {
    double bits;
    const uint64_t word = random();
    std::memcpy(&bits, &word, sizeof bits);
    if (std::isfinite(bits)) values.push_back(bits);
    const int decimals = static_cast<int>(below(9));  // 0 to 8
    const double rate = static_cast<double>(below(1000000000)) / std::pow(10.0, decimals);
    values.push_back(rate);
    values.push_back(std::nextafter(rate, 0.0));
    values.push_back(std::nextafter(rate, 1e300));
    values.push_back(static_cast<double>(below(uint64_t{1} << 53)));
    values.push_back(static_cast<double>(below(100000)) * std::pow(10.0, below(25)));
    // Every binade from 2^-21 to 2^54, the scale of the short way changing.
    values.push_back(std::ldexp(1.0 + static_cast<double>(below(1 << 20)) / (1 << 20),
                                static_cast<int>(below(76)) - 21));
    values.push_back(static_cast<double>(below(1000000)) * 1e-12);
    values.push_back(1e-6 + static_cast<double>(below(1000)) * 1e-22);
    values.push_back(std::nextafter(0x1p50, 0) - static_cast<double>(below(64)) * 0.125);
    values.push_back(1.0 / static_cast<double>(below(1000) + 1));
  }
  for (double value : values) {
    for (double signed_value : {value, -value}) {
      std::string out;
      ASSERT_TRUE(json::AppendDouble(out, signed_value));
      ASSERT_EQ(out, ShapedByHand(signed_value));
    }
  }
}

TEST(JsonDouble, NonFiniteValuesFailTheWriter) {
  const std::vector<std::pair<double, std::string>> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [value, text] : cases) {
    std::string plain = "x";
    EXPECT_FALSE(json::AppendDouble(plain, value));
    EXPECT_EQ(plain, "x");

    std::string out;
    const errors::Error err = json::Encode(out, std::vector<double>{1, value, 2});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), text);
  }
}

// Integers around every power of ten, where the count of digits changes.
TEST(JsonInt, WrittenAsToCharsAtEveryCountOfDigits) {
  std::vector<int64_t> values = {0, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max()};
  constexpr int64_t kLargestPower = 1'000'000'000'000'000'000;
  for (int64_t power = 1;; power *= 10) {
    for (int64_t v : {power - 1, power, power + 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
    if (power == kLargestPower) break;
  }
  for (int64_t v : values) {
    char want[24];
    const auto end = std::to_chars(want, want + sizeof want, v).ptr;
    std::string out;
    {
      json::Writer w(out);
      w.Int(v);
    }
    EXPECT_EQ(out, std::string(want, end)) << v;
  }
}

TEST(JsonWriter, KeepsTheFirstFailure) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  w.Double(-std::numeric_limits<double>::infinity());
  w.Double(std::nan(""));
  w.EndArray();
  EXPECT_EQ(w.error().Text(), "json: unsupported value: -Inf");
}

struct Sample {
  std::string name;
  int64_t count = 0;
  std::optional<std::vector<double>> rates;
  std::map<std::string, bool, std::less<>> flags;
  std::vector<std::string> tags;
};

void ToJson(json::Writer& w, const Sample& s) {
  w.BeginObject();
  w.Key("name");
  json::Write(w, s.name);
  w.Key("count");
  json::Write(w, s.count);
  w.Key("rates");
  json::Write(w, s.rates);
  w.Key("flags");
  json::Write(w, s.flags);
  w.Key("tags");
  json::Write(w, s.tags);
  w.Key("none");
  w.Null();
  w.EndObject();
}

Sample FilledSample() {
  return Sample{"a&b",
                -9223372036854775807 - 1,
                std::vector<double>{1.5, 1e21},
                {{"z", true}, {"B", false}, {"a", true}},
                {}};
}

TEST(JsonWriter, CompactForm) {
  std::string out;
  ASSERT_FALSE(json::Encode(out, FilledSample()));
  EXPECT_EQ(out, R"({"name":"a\u0026b","count":-9223372036854775808,"rates":[1.5,1e+21],)"
                 R"("flags":{"B":false,"a":true,"z":true},"tags":[],"none":null})");
}

TEST(JsonWriter, IndentedForm) {
  std::string out;
  ASSERT_FALSE(json::Encode(out, std::vector<Sample>{FilledSample(), Sample{}}, true));
  EXPECT_EQ(out, R"([
  {
    "name": "a\u0026b",
    "count": -9223372036854775808,
    "rates": [
      1.5,
      1e+21
    ],
    "flags": {
      "B": false,
      "a": true,
      "z": true
    },
    "tags": [],
    "none": null
  },
  {
    "name": "",
    "count": 0,
    "rates": null,
    "flags": {},
    "tags": [],
    "none": null
  }
])");
}

TEST(JsonWriter, AbsentListIsNullPresentEmptyListIsEmptyArray) {
  std::string absent;
  std::string empty;
  ASSERT_FALSE(json::Encode(absent, std::optional<std::vector<int>>{}));
  ASSERT_FALSE(json::Encode(empty, std::optional<std::vector<int>>{std::vector<int>{}}));
  EXPECT_EQ(absent, "null");
  EXPECT_EQ(empty, "[]");
}

TEST(JsonWriter, MapKeysInByteOrder) {
  const std::map<std::string, int, std::less<>> map = {
      {"\xc3\xa9", 3}, {"b", 2}, {"B", 1}, {"~", 4}, {"a<\"", 0}};
  std::string out;
  ASSERT_FALSE(json::Encode(out, map));
  EXPECT_EQ(out, "{\"B\":1,\"a\\u003c\\\"\":0,\"b\":2,\"~\":4,\"\xc3\xa9\":3}");
}

// A list that says how long it will be, right or wrong.
struct Sized {
  std::vector<std::string> texts;
  size_t announced = 0;
};

void ToJson(json::Writer& w, const Sized& s) {
  w.Reserve(s.announced);
  json::Write(w, s.texts);
}

// The buffer runs ahead of the text while the writer works; what it holds
// afterwards is the earlier content and the text, byte for byte, however
// often and by how much it grew.
TEST(JsonWriter, LeavesExactlyTheTextWhateverTheBufferGrowth) {
  Sized sized;
  std::string want = "earlier content[";
  for (size_t i = 0; i < 3000; ++i) {
    sized.texts.push_back(std::string(i % 70, static_cast<char>('a' + i % 26)) + "<\n");
    want += (i == 0 ? "\"" : ",\"") + std::string(i % 70, static_cast<char>('a' + i % 26)) +
            "\\u003c\\n\"";
  }
  want += "]";
  for (size_t announced : {size_t{0}, size_t{100}, want.size(), 10 * want.size()}) {
    sized.announced = announced;
    std::string out = "earlier content";
    ASSERT_FALSE(json::Encode(out, sized));
    EXPECT_EQ(out, want) << "announced " << announced;
  }
}

// A member of each kind, written member by member with a room check each or
// as one json::Writer::Object.
struct Members {
  std::string text;
  double number = 0;
  int64_t count = 0;
  bool asObject = false;
};

void ToJson(json::Writer& w, const Members& m) {
  using Object = json::Writer::Object;
  if (m.asObject) {
    Object o(w, 4,
             Object::MemberBytes("text", Object::StringBytes(m.text)) +
                 Object::MemberBytes("number", Object::kNumberBytes) +
                 Object::MemberBytes("count", Object::kNumberBytes) +
                 Object::MemberBytes("again", Object::StringBytes(m.text)));
    o.String("text", m.text);
    o.Double("number", m.number);
    o.Int("count", m.count);
    o.String("again", m.text);
    return;
  }
  w.BeginObject();
  w.Key("text");
  w.String(m.text);
  w.Key("number");
  w.Double(m.number);
  w.Key("count");
  w.Int(m.count);
  w.Key("again");
  w.String(m.text);
  w.EndObject();
}

// An Object writes what the checked calls write, byte for byte, compact and
// indented, nested and not, whatever its texts need (at most six bytes out
// for each byte in: a buffer that grows only as far as the bound asks shows
// a bound that is too small under the sanitizers), and it fails the writer
// for a value without JSON form as they do.
TEST(JsonWriter, ObjectWritesWhatTheCheckedCallsWrite) {
  std::vector<std::string> texts = {
      "",
      "USD",
      "k!HZ-.'\x0b\xbd\x08\xfdQ",
      "\xd0\x94\xd0\xbe\xd0\xbb\xd0\xbb\xd0\xb0\xd1\x80 \xd0\xa1\xd0\xa8\xd0\x90",
      "quote \" backslash \\ <b>&\n\r\t",
      "a\xe2\x80\xa8z\xe2\x80\xa9 \xe2\x82\xac \xf0\x9f\x92\xb5",
      "\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80x\xe2\x82",
      std::string(300, 'a') + "<" + std::string(300, '\xd0')};
  for (size_t n : {1, 15, 16, 17, 40}) {
    texts.push_back(std::string(n, '\x01'));  // six bytes each
    texts.push_back(std::string(n, '\xff'));
  }
  const double numbers[] = {0, -0.0, 91.4163, -1e21, 5e-324, -1.7976931348623157e308};
  const int64_t counts[] = {0, 20261215, std::numeric_limits<int64_t>::min()};
  for (bool indent : {false, true}) {
    for (const std::string& text : texts) {
      for (size_t i = 0; i < std::size(numbers); ++i) {
        Members m{text, numbers[i], counts[i % std::size(counts)]};
        std::string checked, checkedList;
        ASSERT_FALSE(json::Encode(checked, m, indent));
        ASSERT_FALSE(json::Encode(checkedList, std::vector<Members>{m, m}, indent));
        m.asObject = true;
        std::string object, objectList;
        ASSERT_FALSE(json::Encode(object, m, indent));
        ASSERT_FALSE(json::Encode(objectList, std::vector<Members>{m, m}, indent));
        EXPECT_EQ(object, checked) << "indent " << indent << ", text " << text;
        EXPECT_EQ(objectList, checkedList) << "indent " << indent << ", text " << text;
      }
    }
  }
  std::string out;
  const errors::Error err = json::Encode(out, Members{"x", std::nan(""), 1, true});
  EXPECT_EQ(err.Text(), "json: unsupported value: NaN");
}

// Sets TZ for one test and restores the former zone afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_ = [] {
    const char* tz = std::getenv("TZ");
    return tz ? std::optional<std::string>(tz) : std::nullopt;
  }();
};

using JsonTime = ZoneTest;

struct TimeCase {
  const char* zone;
  int64_t nanos;  // since the epoch
  bool withFraction;
  std::string want;
};

TEST_F(JsonTime, Rfc3339InLocalZone) {
  // 2023-11-14T22:13:20Z
  constexpr int64_t kBase = 1700000000LL * 1000000000LL;
  const std::vector<TimeCase> cases = {
      {"UTC0", kBase, true, R"("2023-11-14T22:13:20Z")"},
      {"UTC0", kBase + 500000000, true, R"("2023-11-14T22:13:20.5Z")"},
      {"UTC0", kBase + 123456789, true, R"("2023-11-14T22:13:20.123456789Z")"},
      {"UTC0", kBase + 1000, true, R"("2023-11-14T22:13:20.000001Z")"},
      {"UTC0", kBase + 123456789, false, R"("2023-11-14T22:13:20Z")"},
      {"XYZ-3:30", kBase + 120000000, true, R"("2023-11-15T01:43:20.12+03:30")"},
      {"XYZ-3:30", kBase + 999999999, false, R"("2023-11-15T01:43:20+03:30")"},
      {"ABC+5", kBase, false, R"("2023-11-14T17:13:20-05:00")"},
      {"UTC0", -1, true, R"("1969-12-31T23:59:59.999999999Z")"},
  };
  for (const TimeCase& c : cases) {
    SetZone(c.zone);
    std::string out;
    json::AppendTime(out,
                     std::chrono::system_clock::time_point(
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::nanoseconds(c.nanos))),
                     c.withFraction);
    EXPECT_EQ(out, c.want) << c.zone << " " << c.nanos;
  }
}

}  // namespace
