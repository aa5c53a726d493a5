#include <gtest/gtest.h>
#include <zipconf.h>

#include <limits>
#include <string>
#include <vector>

#include "importer/check/plausible.h"
#include "importer/formats/convert.h"
#include "importer/formats/formats.h"
#include "importer/merge/merge.h"
#include "importer/read/source.h"
#include "importer/records/check.h"
#include "importer/records/fields.h"
#include "importer/write/provenance.h"
#include "importer/write/writer.h"
#include "result_support.h"

namespace {

using importer::CurrencyNames;

const std::string kFixtures = std::string(CURRENCY_SOURCE_DIR) + "/tests/fixtures/importer/";

const CurrencyNames& Names() {
  static const CurrencyNames names({{"USD", "US Dollar"}, {"JPY", "Yen"}, {"IDR", "Rupiah"}});
  return names;
}

std::string Fixture(const std::string& name) {
  auto [content, err] = Split(importer::ReadFile(kFixtures + name));
  EXPECT_FALSE(err) << err.Text();
  return content;
}

struct RateCase {
  double perEuro;
  double nominal;
  double value;
};

TEST(ImporterFromEuroRate, SmallestPowerOfTenWorthAtLeastATenthOfAEuroToSixDigits) {
  const std::vector<RateCase> cases = {
      {1.1172, 1, 0.895095},
      {162.51, 100, 0.615347},
      {0.58231, 1, 1.7173},
      {19932.94, 10000, 0.501682},
      {10, 1, 0.1},
      {10.0001, 10, 0.99999},
      {372816, 100000, 0.268229},
      {1e-9, 1, 1e9},
  };
  for (const RateCase& c : cases) {
    const model::Valute v = importer::FromEuroRate("USD", 20261030, c.perEuro, Names());
    EXPECT_EQ(v.Nominal, c.nominal) << c.perEuro;
    EXPECT_EQ(v.Value, c.value) << c.perEuro;
  }
}

TEST(ImporterFromEuroRate, NamesFromTheListOrTheCode) {
  const model::Valute known = importer::FromEuroRate("JPY", 19990104, 133.73, Names());
  EXPECT_EQ(known.Name, "Yen");
  EXPECT_EQ(known.CharCode, "JPY");
  EXPECT_EQ(known.Date, 19990104);
  EXPECT_EQ(importer::FromEuroRate("CYP", 19990104, 0.58231, Names()).Name, "CYP");
}

TEST(ImporterCurrencyNames, ReadsTheIsoList) {
  auto [names, err] = Split(importer::LoadCurrencyNames());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(names.Name("USD"), "US Dollar");
  EXPECT_EQ(names.Name("XYZ"), "XYZ");
}

TEST(ImporterParseDay, BothFormsOfTheFilesAndOnlyRealDays) {
  const std::vector<std::pair<std::string, int64_t>> good = {
      {"2026-10-30", 20261030}, {"30 October 2026", 20261030},  {"4 January 1999", 19990104},
      {"2024-02-29", 20240229}, {"29 February 2000", 20000229},
  };
  for (const auto& [text, want] : good) {
    auto [day, err] = Split(importer::ParseDay(text));
    EXPECT_FALSE(err) << text << ": " << err.Text();
    EXPECT_EQ(day, want) << text;
  }
  for (const std::string text :
       {"2026-02-29", "1900-02-29", "2026-13-01", "2026-10-32", "2026-1-30", "30 Oct 2026",
        "30 october 2026", "30 October 26", "", "20261030", "2026-10-30 "}) {
    EXPECT_TRUE(importer::ParseDay(text).error()) << text;
  }
}

TEST(ImporterParseRate, PositiveFiniteDecimalsOnly) {
  EXPECT_EQ(*importer::ParseRate("1.1172"), 1.1172);
  EXPECT_EQ(*importer::ParseRate("137.20"), 137.2);
  for (const std::string text :
       {"", "0", "0.0", "-1.2", "N/A", "1,2", "1.2x", "1e5", "nan", "inf", " 1.2"}) {
    EXPECT_TRUE(importer::ParseRate(text).error()) << text;
  }
}

struct FormatCase {
  std::string fixture;
  importer::Format format;
  size_t records;
};

TEST(ImporterParse, EveryFormatByItsContent) {
  const std::vector<FormatCase> cases = {
      {"ecb-history.csv", importer::Format::kEcbCsv, 9},
      {"ecb-history.zip", importer::Format::kZip, 9},
      {"ecb-daily.csv", importer::Format::kEcbCsv, 3},
      {"ecb-daily.xml", importer::Format::kEcbXml, 3},
      {"ecb-history.xml", importer::Format::kEcbXml, 4},
      {"records.json", importer::Format::kRecordsJson, 2},
      {"records.jsonl", importer::Format::kRecordsJson, 2},
  };
  for (const FormatCase& c : cases) {
    const std::string bytes = Fixture(c.fixture);
    EXPECT_EQ(importer::Detect(bytes), c.format) << c.fixture;
    auto [source, err] = Split(importer::Parse(c.fixture, bytes, Names()));
    EXPECT_FALSE(err) << c.fixture << ": " << err.Text();
    EXPECT_EQ(source.records.size(), c.records) << c.fixture;
  }
}

TEST(ImporterParse, EcbFilesGiveTheSameRecordsWithTheirLines) {
  auto [csvSource, csvErr] = Split(importer::Parse("h.csv", Fixture("ecb-history.csv"), Names()));
  const importer::Records& csv = csvSource.records;
  ASSERT_FALSE(csvErr) << csvErr.Text();
  // Line 2 is 2026-10-30: USD, JPY, IDR (CYP is N/A).
  ASSERT_EQ(csv.size(), 9u);
  EXPECT_EQ(csv.Record(2).CharCode, "IDR");
  EXPECT_EQ(csv.Record(2).Name, "Rupiah");
  EXPECT_EQ(csv.Record(2).Nominal, 10000);
  EXPECT_EQ(csv.Record(2).Value, 0.501682);
  EXPECT_EQ(csv.Record(2).Date, 20261030);
  EXPECT_EQ(csv.entries()[2].line, 2u);
  EXPECT_EQ(csv.Record(8).CharCode, "CYP");
  EXPECT_EQ(csv.entries()[8].line, 4u);

  auto [xmlSource, xmlErr] = Split(importer::Parse("h.xml", Fixture("ecb-history.xml"), Names()));
  const importer::Records& xml = xmlSource.records;
  ASSERT_FALSE(xmlErr) << xmlErr.Text();
  ASSERT_EQ(xml.size(), 4u);
  EXPECT_EQ(xml.Record(3).CharCode, "IDR");
  EXPECT_EQ(xml.Record(3).Date, 20261029);
  EXPECT_EQ(xml.Record(3).Value, csv.Record(5).Value);
  EXPECT_EQ(xml.entries()[3].line, 11u);

  auto [jsonSource, jsonErr] = Split(importer::Parse("r.json", Fixture("records.json"), Names()));
  const importer::Records& json = jsonSource.records;
  ASSERT_FALSE(jsonErr) << jsonErr.Text();
  EXPECT_EQ(json.Record(0).ID, "6750f1a0c0ffee0000000101");
  EXPECT_EQ(json.Record(1).ID, "");
  EXPECT_EQ(json.Record(1).Nominal, 100);
  EXPECT_EQ(json.entries()[1].line, 3u);
}

struct BadCase {
  std::string input;
  std::string error;
};

// libzip's words for a damaged archive, passed on as they are: they differ by release.
#if LIBZIP_VERSION_MAJOR > 1 || LIBZIP_VERSION_MINOR >= 11
constexpr const char* kNotZipText = "Possibly truncated or corrupted zip archive";
#else
constexpr const char* kNotZipText = "Not a zip archive";
#endif

TEST(ImporterParse, TheFirstFaultWithItsPlace) {
  const std::vector<BadCase> cases = {
      {"Date,USD,\n2026-10-30,1.1,\n2026-10-29,abc,\n", "f:3: USD: not a positive rate: \"abc\""},
      {"Date,USD,\n2026-10-30,0,\n", "f:2: USD: not a positive rate: \"0\""},
      {"Date,USD,JPY,\n2026-10-30,1.1,\n", "f:2: 2 fields, but 3 in the header"},
      {"Date,USD,\n2026-02-30,1.1,\n", "f:2: no such day: \"2026-02-30\""},
      {"Date,usd,\n", "f:1: not a currency code: \"usd\""},
      {"Date,USD,USD\n", "f:1: currency USD given twice"},
      {"<Cube>\n<Cube time='2026-10-30'>\n<Cube currency='USD' rate='x'/>\n</Cube></Cube>",
       "f:3: USD: not a positive rate: \"x\""},
      {"<Cube>\n<Cube currency='USD' rate='1.1'/>\n</Cube>",
       "f:2: a rate outside a Cube with a time"},
      {"<Cube>\n<Cube time='2026-10-30'>\n</Cube>", "f:3: no element found"},
      {"[\n{\"name\": \"a\", \"char_code\": \"USD\", \"nominal\": 1, \"date\": 1},\n]",
       "f:2: USD: missing \"value\""},
      {"{\"name\": \"a\", \"char_code\": \"USD\", \"nominal\": 1, \"date\": 20261030, \"value\": "
       "1}\n"
       "{\"name\": \"a\", \"char_code\": \"USD\", \"nominal\": 1, \"date\": 1.5, \"value\": 1}",
       "f:2: USD: \"date\" must be a 64-bit integer, not 1.5"},
      // A field of the wrong type at the line of its key, under the code once it is read.
      {"[{\"name\": \"US Dollar\",\n \"char_code\": \"USD\", \"nominal\": 1,\n \"date\": "
       "20261030,\n"
       " \"value\": \"78,6281\"}]",
       "f:4: USD: \"value\" must be a JSON number, not \"78,6281\""},
      {"[{\"name\": \"US Dollar\", \"char_code\": \"USD\",\n\"nominal\": [1, 2], \"date\": "
       "20261030}]",
       "f:2: USD: \"nominal\" must be a JSON number, not [1,2]"},
      {"{\"char_code\": \"USD\",\n\"name\": {\"x\": 1}}",
       "f:2: \"name\" must be a JSON string, not {\"x\":1}"},
      {"{\"name\": \"a\", \"char_code\": \"usd\", \"nominal\": true}",
       "f:1: \"nominal\" must be a JSON number, not true"},
      {"{\"name\": \"a\",\n \"char_code\": \"USD\", \"nominal\": 1, \"date\": \"" +
           std::string(60, '2') + "\"}",
       "f:2: USD: \"date\" must be a 64-bit integer, not \"" + std::string(39, '2') + "..."},
      // Every format's records pass one check; ECB rates after their conversion.
      {"[{\"name\": \"a\", \"char_code\": \"usd\", \"nominal\": 1, \"date\": 20261030, "
       "\"value\": 1}]",
       "f:1: \"char_code\" must be three capital letters A-Z, not \"usd\""},
      {"Date,USD,\n2026-10-30,1.1,\n2026-10-29,0." + std::string(309, '0') + "1,\n",
       "f:3: USD: \"value\" must be finite and greater than 0, not inf"},
      {"<Cube><Cube time='2026-10-30'>\n<Cube currency='USD' rate='1" + std::string(20, '0') +
           "'/></Cube></Cube>",
       "f:2: USD: \"nominal\" must be a whole number from 1 to 2^53, not 1e+19"},
      {"Date,USD,\n", "f: no rates found"},
      {"<html><body>Down for maintenance</body></html>", "f: no rates found"},
      {"[]", "f: no rates found"},
      {"[{\"name\": \"a\", \"code\": \"X\"}]", "f:1: unknown key \"code\""},
      {"[{\"_id\": \"x\", \"name\": \"a\", \"char_code\": \"X\", \"nominal\": 1, \"date\": 1, "
       "\"value\": 1}]",
       "f:1: \"_id\" must be {\"$oid\": \"<24 hex digits>\"}"},
      {"[\n{\"name\": \"a\",\n \"char_code\": X}]", "f:3: not JSON: syntax error at column 15"},
      {"[{\"name\": \"a\", \"value\": NaN}]", "f:1: not JSON: syntax error at column 25"},
      {"  {\"name\": \"a\xff\"}", "f:1: not JSON: syntax error at column 14"},
      {"[{\"name\": \"US Dollar\",\n  \"char_code\": \"USD\",\n  \"char_code\": \"JPY\"}]",
       "f:3: repeated key \"char_code\""},
      {"{\"_id\": {\"$oid\": \"a\", \"$o\\u0069d\": \"b\"}}", "f:1: repeated key \"$oid\""},
      {"{\"\": 1,\n\"\": 2}", "f:2: repeated key \"\""},
      {"[{\"name\": \"a\", \"char_code\": \"USD\", \"nominal\": 9007199254740993, \"date\": "
       "20261030, \"value\": 1}]",
       "f:1: USD: \"nominal\" must be a whole number from 1 to 2^53, not 9007199254740993"},
      {"[{\"name\": \"US\\u0000Dollar\\n\", \"char_code\": \"USD\", \"nominal\": 1, "
       "\"date\": 20261030, \"value\": 1}]",
       "f:1: USD: \"name\" holds the control character U+0000"},
      {"USD,JPY,Date\n1,2,2026-10-30\n", "f:1: expected the header Date,USD,JPY,..."},
      {"date,USD,\n2026-10-30,1.1,\n", "f:1: expected the header Date,USD,JPY,..."},
      {"\"Date\",\"USD\"\r\n", "f:1: expected the header Date,USD,JPY,..."},
      {"Date;USD;JPY\n", "f:1: expected the header Date,USD,JPY,..."},
      {std::string("PK\x05\x06", 4) + std::string(18, '\0'), "f: the archive holds no files"},
      {"[{\"name\": \"a\"", "f:1: a record that is not closed"},
      {"[] x", "f:1: text after the closing ]"},
      {"hello",
       "f: unknown format: neither ECB CSV nor ECB XML nor a zip archive nor JSON records"},
      {"", "f: empty: no rates found"},
      {"\xEF\xBB\xBF", "f: empty: no rates found"},
      {" \r\n\t\n", "f: only blank space: no rates found"},
      {"PK\x03\x04garbage", std::string("f: not a readable zip archive: ") + kNotZipText},
  };
  for (const BadCase& c : cases) {
    auto [source, err] = Split(importer::Parse("f", c.input, Names()));
    EXPECT_EQ(err.Text(), c.error) << c.input;
  }
}

struct Row {
  model::Valute record;
  uint32_t line = 0;
  uint32_t member = 0;
};

importer::Records RecordsOf(const std::vector<Row>& rows) {
  importer::Records records;
  for (const Row& row : rows) {
    records.SetMember(row.member);
    EXPECT_FALSE(records.Add(row.record, row.line)) << row.record.CharCode;
  }
  return records;
}

importer::SourceEntries Source(std::string label, const std::vector<Row>& rows) {
  return {std::move(label), {}, RecordsOf(rows)};
}

// A plan of every record of `records`, as if from one source.
std::vector<importer::Planned> PlanOf(const importer::Records& records) {
  std::vector<importer::Planned> plan;
  for (const importer::Entry& e : records.entries()) plan.push_back({&e, &records.names(), 0});
  return plan;
}

importer::StoredRecords StoredOf(const std::vector<model::Valute>& records,
                                 const std::vector<importer::Planned>& plan) {
  importer::StoredRecords stored(plan);
  for (const model::Valute& r : records) EXPECT_FALSE(stored.Add(r, "valute"));
  stored.Finish();
  return stored;
}

// A rate of `code` per unit, named as its code; `id` is the last two of the 24 hex digits.
model::Valute Rate(std::string code, int64_t date, double value, std::string id = "") {
  return model::Valute{id.empty() ? id : std::string(22, '0') + id, code, code, 1, date, value};
}

constexpr int64_t kDay1 = 20261001;
constexpr int64_t kDay2 = 20261002;

struct MergeCase {
  std::vector<importer::SourceEntries> sources;
  std::string error;
};

TEST(ImporterMerge, RepeatsMustAgreeAndIdsNameOneKey) {
  const std::vector<importer::SourceEntries> good = {
      Source("a", {{Rate("USD", kDay1, 0.5, "a1"), 2}, {Rate("USD", kDay2, 0.6), 3}}),
      Source("b", {{Rate("USD", kDay1, 0.5), 7}, {Rate("JPY", kDay1, 0.6), 8}})};
  auto [plan, err] = Split(importer::Merge(good));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[2].record().CharCode, "JPY");
  EXPECT_EQ(plan[2].source, 1u);
  EXPECT_EQ(plan[0].record().ID, "0000000000000000000000a1");

  importer::SourceEntries zip =
      Source("z.zip", {{Rate("USD", kDay1, 0.5), 2}, {Rate("USD", kDay1, 0.7), 4, 1}});
  zip.members = {"a.csv", "b.csv"};
  const std::vector<MergeCase> cases = {
      {{Source("a", {{Rate("USD", kDay1, 0.5), 2}}), Source("b", {{Rate("USD", kDay1, 0.7), 9}})},
       "b:9: USD on 20261001 differs from a:2"},
      {{zip}, "z.zip:b.csv:4: USD on 20261001 differs from z.zip:a.csv:2"},
      {{Source("a", {{Rate("USD", kDay1, 0.5, "c1"), 2}, {Rate("USD", kDay1, 0.5, "c2"), 3}})},
       "a:3: USD on 20261001 differs from a:2"},
      {{Source("a", {{Rate("USD", kDay1, 0.5, "c1"), 2}, {Rate("JPY", kDay1, 0.5, "c1"), 3}})},
       "a:3: \"_id\" 0000000000000000000000c1 is also the _id of USD on 20261001 at a:2"},
  };
  for (const MergeCase& c : cases) {
    auto [none, conflict] = Split(importer::Merge(c.sources));
    EXPECT_EQ(conflict.Text(), c.error);
  }
}

struct CheckCase {
  model::Valute record;
  std::string error;  // empty: the record passes
};

TEST(ImporterCheckRecord, EveryFieldWithinItsBounds) {
  const model::Valute good{"", "US Dollar", "USD", 1, 20261030, 0.895095};
  auto with = [&good](auto change) {
    model::Valute r = good;
    change(r);
    return r;
  };
  const std::vector<CheckCase> cases = {
      {good, ""},
      {with([](auto& r) { r.Name = "Złoty"; }), ""},
      {with([](auto& r) { r.Date = 20240229; }), ""},
      {with([](auto& r) { r.Nominal = 1e6; }), ""},
      {with([](auto& r) { r.Name = std::string(importer::kMaxNameBytes, 'a'); }), ""},
      {with([](auto& r) { r.CharCode = "usd"; }),
       "\"char_code\" must be three capital letters A-Z, not \"usd\""},
      {with([](auto& r) { r.CharCode = "US"; }),
       "\"char_code\" must be three capital letters A-Z, not \"US\""},
      {with([](auto& r) { r.CharCode = std::string(1000, 'U'); }),
       "\"char_code\" must be three capital letters A-Z, not \"" + std::string(40, 'U') + "\"..."},
      {with([](auto& r) { r.Date = 20261399; }),
       "USD: \"date\" must be a day YYYYMMDD, not 20261399"},
      {with([](auto& r) { r.Date = 20230229; }),
       "USD: \"date\" must be a day YYYYMMDD, not 20230229"},
      {with([](auto& r) { r.Date = -20261030; }),
       "USD: \"date\" must be a day YYYYMMDD, not -20261030"},
      {with([](auto& r) { r.Name = ""; }), "USD: \"name\" is empty"},
      {with([](auto& r) { r.Name = std::string(1 << 20, 'a'); }),
       "USD: \"name\" is longer than 200 bytes"},
      {with([](auto& r) { r.Name = "Dollar\xff"; }), "USD: \"name\" is not valid UTF-8"},
      {with([](auto& r) { r.Name = std::string("US\0Dollar", 9); }),
       "USD: \"name\" holds the control character U+0000"},
      {with([](auto& r) { r.Name = "US Dollar\n"; }),
       "USD: \"name\" holds the control character U+000A"},
      {with([](auto& r) { r.Name = "US\x7f"; }),
       "USD: \"name\" holds the control character U+007F"},
      {with([](auto& r) { r.Name = "US\u0085Dollar"; }), ""},  // a C1 control is left alone
      {with([](auto& r) { r.Nominal = 0; }),
       "USD: \"nominal\" must be a whole number from 1 to 2^53, not 0"},
      {with([](auto& r) { r.Nominal = 1.5; }),
       "USD: \"nominal\" must be a whole number from 1 to 2^53, not 1.5"},
      {with([](auto& r) { r.Nominal = std::numeric_limits<double>::quiet_NaN(); }),
       "USD: \"nominal\" must be a whole number from 1 to 2^53, not nan"},
      {with([](auto& r) { r.Value = -1; }),
       "USD: \"value\" must be finite and greater than 0, not -1"},
      {with([](auto& r) { r.Value = 0; }),
       "USD: \"value\" must be finite and greater than 0, not 0"},
      {with([](auto& r) { r.Value = std::numeric_limits<double>::infinity(); }),
       "USD: \"value\" must be finite and greater than 0, not inf"},
  };
  for (const CheckCase& c : cases) {
    const errors::Error err = importer::CheckRecord(c.record);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.record.CharCode << " " << c.record.Date;
  }
}

TEST(ImporterCheckRecord, NominalAsWrittenNotAsConverted) {
  // 2^53 + 1 converts to 2^53, which would pass.
  const model::Valute rounded{"", "US Dollar", "USD", 9007199254740992.0, 20261030, 0.9};
  EXPECT_FALSE(importer::CheckRecord(rounded, "9007199254740992"));
  EXPECT_EQ(importer::CheckRecord(rounded, "9007199254740993").Text(),
            "USD: \"nominal\" must be a whole number from 1 to 2^53, not 9007199254740993");
  EXPECT_EQ(importer::CheckRecord(rounded, std::string(60, '9')).Text(),
            "USD: \"nominal\" must be a whole number from 1 to 2^53, not " + std::string(40, '9') +
                "...");
  for (const std::string whole :
       {"1", "100", "1e2", "1E+2", "100.0", "0.1e1", "0.5e1", "900719925474099.2e1",
        "9007199254740992", "9007199254740992.000", "00012"}) {
    EXPECT_TRUE(importer::IsWholeNominal(whole)) << whole;
  }
  for (const std::string other :
       {"0", "0.0", "-1", "1.5", "0.25e1", "1e-1", "9007199254740993", "9007199254740992.5",
        "9007199254740993e0", "1e16", "1e400", "1e-400", "10000000000000000", "", "x"}) {
    EXPECT_FALSE(importer::IsWholeNominal(other)) << other;
  }
}

TEST(ImporterCompare, NewChangedAndEqualRecords) {
  const importer::Records records = RecordsOf({{Rate("USD", kDay1, 0.5)},
                                               {Rate("USD", kDay2, 0.6)},
                                               {Rate("JPY", kDay1, 0.7)},
                                               {Rate("GBP", kDay1, 0.8)}});
  std::vector<importer::Planned> plan = PlanOf(records);
  plan[2].source = 1;
  plan[3].source = 1;
  model::Valute changed = plan[2].record();
  changed.Value = 0.71;
  model::Valute renamed = plan[3].record();
  renamed.Name = "Pound";
  // Stored records of other keys, even of the same name, do not count.
  const importer::StoredRecords stored =
      StoredOf({plan[0].record(), changed, renamed, Rate("USD", kDay2 + 1, 0.6)}, plan);

  const importer::Changes changes = importer::Compare(plan, stored);
  EXPECT_EQ(changes.inserts, std::vector<size_t>{1});
  EXPECT_EQ(changes.updates, (std::vector<size_t>{2, 3}));
  std::vector<importer::Tally> tallies(2);
  importer::Count(plan, changes, tallies);
  EXPECT_EQ(tallies[0].inserted, 1u);
  EXPECT_EQ(tallies[0].unchanged, 1u);
  EXPECT_EQ(tallies[1].updated, 2u);
  EXPECT_EQ(tallies[1].unchanged, 0u);
}

struct JumpCase {
  std::vector<model::Valute> planned;  // read on lines 1, 2, ...
  std::vector<model::Valute> stored;
  std::string jump;  // empty: none
};

TEST(ImporterPlausibility, ARateMoreThanThreefoldAwayFromANearestNeighbourWithin31Days) {
  model::Valute perHundred = Rate("JPY", 20261029, 0.6);
  perHundred.Nominal = 100;
  const std::vector<JumpCase> cases = {
      {{Rate("USD", 20261029, 0.9), Rate("USD", 20261030, 9)},
       {},
       "USD on 20261030 is 10.0x its rate of 20261029 on line 1"},
      {{Rate("USD", 20261030, 0.09), Rate("USD", 20261029, 0.9)},
       {},
       "USD on 20261030 is 0.1x its rate of 20261029 on line 2"},
      {{Rate("USD", 20261029, 0.9), Rate("USD", 20261030, 2.69)}, {}, ""},
      {{Rate("USD", 20261030, 0.9 * 3.01)},
       {Rate("USD", 20261029, 0.9)},
       "USD on 20261030 is 3.0x its stored rate of 20261029"},
      // The nearest earlier rate counts, not an older one.
      {{Rate("USD", 20261001, 0.5), Rate("USD", 20261030, 2)}, {Rate("USD", 20261020, 1)}, ""},
      // 31 days apart still count; 32 do not.
      {{Rate("USD", 20261001, 0.5), Rate("USD", 20261101, 2)},
       {},
       "USD on 20261101 is 4.0x its rate of 20261001 on line 1"},
      {{Rate("USD", 20261001, 0.5), Rate("USD", 20261102, 2)}, {}, ""},
      // A planned rate replaces the stored one of its day as the earlier rate.
      {{Rate("USD", 20261029, 0.9), Rate("USD", 20261030, 1)}, {Rate("USD", 20261029, 9)}, ""},
      // The nearest later rate counts too, stored or planned; other currencies do not.
      {{Rate("USD", 20261029, 0.9), Rate("GBP", 20261030, 9)},
       {Rate("USD", 20261030, 9)},
       "USD on 20261029 is 0.1x its stored rate of 20261030"},
      {{Rate("USD", 20261210, 78.13), Rate("USD", 20261209, 7.81)},
       {},
       "USD on 20261210 is 10.0x its rate of 20261209 on line 2"},
      {{Rate("USD", 20261209, 314.8)},
       {Rate("USD", 20261208, 78), Rate("USD", 20261210, 78.13)},
       "USD on 20261209 is 4.0x its stored rate of 20261208"},
      {{Rate("USD", 20261209, 314.8)},
       {Rate("USD", 20261101, 78), Rate("USD", 20261210, 78.13)},
       "USD on 20261209 is 4.0x its stored rate of 20261210"},
      {{Rate("USD", 20261209, 78.2)},
       {Rate("USD", 20261208, 78), Rate("USD", 20261210, 78.13)},
       ""},
      // A stored rate replaced by a planned one is no neighbour; two stored ones are not judged.
      {{Rate("USD", 20261210, 78.1)},
       {Rate("USD", 20261209, 78), Rate("USD", 20261210, 700), Rate("USD", 20261211, 1)},
       "USD on 20261210 is 78.1x its stored rate of 20261211"},
      {{Rate("GBP", 20261210, 1)}, {Rate("USD", 20261209, 78), Rate("USD", 20261210, 700)}, ""},
      // Several jumps: the one at the first record read.
      {{Rate("USD", 20261002, 9), Rate("JPY", 20261002, 9), Rate("AUD", 20261002, 9)},
       {Rate("USD", 20261001, 1), Rate("JPY", 20261001, 1), Rate("AUD", 20261001, 1)},
       "USD on 20261002 is 9.0x its stored rate of 20261001"},
      // Rates per unit: 0.6 per 100 yen is 0.006 per yen.
      {{perHundred, Rate("JPY", 20261030, 0.0061)}, {}, ""},
  };
  for (const JumpCase& c : cases) {
    std::vector<Row> rows;
    for (const model::Valute& r : c.planned)
      rows.push_back({r, static_cast<uint32_t>(rows.size() + 1)});
    const std::vector<importer::SourceEntries> sources = {Source("f", rows)};
    const std::vector<importer::Planned> plan = PlanOf(sources[0].records);
    const importer::StoredRecords stored = StoredOf(c.stored, plan);
    const std::optional<importer::Jump> jump = importer::FirstJump(plan, stored);
    EXPECT_EQ(jump ? importer::JumpText(sources, plan, *jump) : "", c.jump)
        << c.planned.back().CharCode << " " << c.planned.back().Date;
  }
  EXPECT_EQ(importer::AddDays(20260301, -1), 20260228);
  EXPECT_EQ(importer::AddDays(20240301, -31), 20240130);
  EXPECT_EQ(importer::AddDays(20241231, 31), 20250131);
}

TEST(ImporterPlausibility, AJumpNamesTheNeighboursPlaceInAnotherSourceOrMember) {
  importer::SourceEntries zip =
      Source("z.zip", {{Rate("USD", kDay1, 0.5), 2}, {Rate("USD", kDay2, 5), 3, 1}});
  zip.members = {"a.csv", "b.csv"};
  const std::vector<std::pair<std::vector<importer::SourceEntries>, std::string>> cases = {
      {{Source("a", {{Rate("USD", kDay1, 0.5), 4}}), Source("b", {{Rate("USD", kDay2, 5), 9}})},
       "USD on 20261002 is 10.0x its rate of 20261001 at a:4"},
      {{zip}, "USD on 20261002 is 10.0x its rate of 20261001 at z.zip:a.csv:2"},
  };
  for (const auto& [sources, text] : cases) {
    auto [plan, err] = Split(importer::Merge(sources));
    ASSERT_FALSE(err) << err.Text();
    const std::optional<importer::Jump> jump = importer::FirstJump(plan, StoredOf({}, plan));
    ASSERT_TRUE(jump) << text;
    EXPECT_EQ(importer::JumpText(sources, plan, *jump), text);
  }
}

TEST(ImporterSourceLabel, UrlsWithoutTheirPassword) {
  struct Case {
    std::string source, label;
  };
  const std::vector<Case> cases = {
      {"-", "stdin"},
      {"rates/u:p@x.csv", "rates/u:p@x.csv"},  // a file path, as given
      {"http://host:8080/a/eurofxref.zip?x=1", "http://host:8080/a/eurofxref.zip?x=1"},
      {"https://user@host/r.csv", "https://user@host/r.csv"},
      {"https://user:@host/r.csv", "https://user:@host/r.csv"},
      {"https://user:Secret7@host/r.csv", "https://user:***@host/r.csv"},
      {"http://user:S%40cr:t@[::1]:8080/r.csv#top", "http://user:***@[::1]:8080/r.csv#top"},
      // An "@" in the path is no user information.
      {"http://host:8080/a@b.csv", "http://host:8080/a@b.csv"},
      {"http://[::1]/a@b.csv", "http://[::1]/a@b.csv"},
      {"http://u:p@host/a@b.csv", "http://u:***@host/a@b.csv"},
      // Characters written raw in a password.
      {"http://u:p@ss@host/r.csv", "http://u:***@host/r.csv"},
      {"http://u:a/Pw7?x#y@host/r.csv", "http://u:***@host/r.csv"},
      {"http://u:a?b@c@host:81/r.csv?q=@", "http://u:***@host:81/r.csv?q=@"},
      {"https://u:#@host", "https://u:***@host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(importer::SourceLabel(c.source), c.label) << c.source;
  }
}

TEST(ImporterSha256, KnownDigests) {
  EXPECT_EQ(importer::Sha256(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(importer::Sha256("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
