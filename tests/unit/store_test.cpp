/*
 * Tests the currency store in three layers: the filter documents made by prepareQuery, the
 * conversion between BSON and records, and Find and Store on a store that has no session. Filters
 * are compared byte for byte. For decoding, Append closures and Build make a document from a list
 * of elements, and Decode sends it through both DecodeBson and DecodeInto and requires equal
 * results. The Find runs end in cancellation or in an error, so no server is needed, and their log
 * records show how far each one got.
 */
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lookup_support.h"
#include "mongo/mongo.h"
#include "store/currency.h"
#include "store/internal/query.h"

namespace {

using lookup_test::CaptureRecords;
using lookup_test::LookupContext;
using lookup_test::ManualSignal;
using lookup_test::Run;
using lookup_test::Str;
using store::internal::Document;
using store::internal::prepareQuery;

// As a date, kMin has two roles below: it is a valid value, and it is also the result for doubles
// that do not fit in int64.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The length of a BSON document counts its header and closing byte, so comparing these bytes
// covers key order, value types and values all at once.
std::vector<uint8_t> Bytes(const bson_t* doc) {
  const uint8_t* data = bson_get_data(doc);
  return {data, data + doc->len};
}

std::string Describe(const bson_t* doc) {
  // The canonical form names the number types, so a mix-up of int32 and int64 shows in the
  // message. The result is null if the document cannot be converted, and bson_free accepts null.
  char* text = bson_as_canonical_extended_json(doc, nullptr);
  std::string out = text ? text : "<not printable>";
  bson_free(text);
  return out;
}

// --- filter documents ---

TEST(PrepareQuery, BuildsTheExactFilterDocument) {
  struct Case {
    const char* name;
    model::ValuteFilter filter;
    Document want;
  };
  // Date 0 and an empty code each mean that the criterion is not set; negative dates do count. One
  // criterion gives a plain document with one key, two give an $and array.
  std::vector<Case> cases;
  cases.push_back({"date only, small", {1, ""}, Document(BCON_NEW("date", BCON_INT64(1)))});
  cases.push_back({"negative date", {-7, ""}, Document(BCON_NEW("date", BCON_INT64(-7)))});
  cases.push_back({"smallest date", {kMin, ""}, Document(BCON_NEW("date", BCON_INT64(kMin)))});
  cases.push_back(
      {"code only, case kept", {0, "usd"}, Document(BCON_NEW("char_code", BCON_UTF8("usd")))});
  // The euro sign in UTF-8 followed by two characters that markup escaping would change; the bytes
  // must arrive as they are.
  cases.push_back({"code bytes unchanged",
                   {0, "\xe2\x82\xac<&"},
                   Document(BCON_NEW("char_code", BCON_UTF8("\xe2\x82\xac<&")))});
  // Array order is part of the compared bytes, so swapping the two conditions fails here even
  // though they select the same records.
  cases.push_back({"both: char_code document first",
                   {20240101, "USD"},
                   Document(BCON_NEW("$and", "[", "{", "char_code", BCON_UTF8("USD"), "}", "{",
                                     "date", BCON_INT64(20240101), "}", "]"))});
  for (const Case& c : cases) {
    errors::Result<Document> got = prepareQuery(c.filter);
    // ASSERT stops before got is dereferenced, which is only valid when there is a document.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Bytes(got->get()), Bytes(c.want.get()))
        << c.name << ": got " << Describe(got->get()) << ", want " << Describe(c.want.get());
  }
}

// The date 5 would fit in an int32, so an encoder that picked the width by size would be caught
// here.
TEST(PrepareQuery, DateIsAlwaysInt64AndCodeAString) {
  bson_iter_t it;
  Document dateOnly = *prepareQuery({5, ""});
  ASSERT_TRUE(bson_iter_init_find(&it, dateOnly.get(), "date"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);

  Document both = *prepareQuery({5, "X"});
  ASSERT_TRUE(bson_iter_init(&it, both.get()));
  // BSON arrays are documents keyed "0", "1" and so on, hence the numbers in the dotted path. The
  // date is the second condition, at index 1.
  ASSERT_TRUE(bson_iter_find_descendant(&it, "$and.1.date", &it));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);
  // The search above left the iterator on the nested date, so it has to be set to the start of the
  // document again before the next path is looked up.
  ASSERT_TRUE(bson_iter_init(&it, both.get()));
  ASSERT_TRUE(bson_iter_find_descendant(&it, "$and.0.char_code", &it));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_UTF8);
}

TEST(PrepareQuery, NoCriterionGivesAFreshErrorAndNoDocument) {
  // A default filter and one with an explicit zero date and empty code are the same case: neither
  // has a criterion.
  errors::Result<Document> first = prepareQuery({});
  errors::Result<Document> second = prepareQuery({0, ""});
  ASSERT_TRUE(first.error());
  EXPECT_EQ(first.error().Text(), "all filter param empty");
  EXPECT_EQ(second.error().Text(), "all filter param empty");
  EXPECT_FALSE(first.error() == second.error()) << "each call makes its own error";
  EXPECT_FALSE(first.ok()) << "no document beside the error";
}

// --- decoding ---

using Append = std::function<void(bson_t*, const char* key)>;

// This and the factories below return a closure that holds the value and gets the document and key
// later, so one value can be tried under several keys. The explicit size keeps NUL bytes inside
// the text; the -1 lets libbson measure the key.
Append Utf8(std::string s) {
  return [s](bson_t* d, const char* k) { bson_append_utf8(d, k, -1, s.data(), s.size()); };
}
Append Double(double v) {
  return [v](bson_t* d, const char* k) { bson_append_double(d, k, -1, v); };
}
Append Int32(int32_t v) {
  return [v](bson_t* d, const char* k) { bson_append_int32(d, k, -1, v); };
}
Append Int64(int64_t v) {
  return [v](bson_t* d, const char* k) { bson_append_int64(d, k, -1, v); };
}
// The seconds come first and the increment second, the order in which the table's expected numbers
// combine them.
Append Timestamp(uint32_t t, uint32_t i) {
  return [t, i](bson_t* d, const char* k) { bson_append_timestamp(d, k, -1, t, i); };
}
Append Bool(bool v) {
  return [v](bson_t* d, const char* k) { bson_append_bool(d, k, -1, v); };
}
// The string serves as a byte container and is copied into the closure, so it lives as long as the
// closure does.
Append Binary(bson_subtype_t subtype, std::string bytes) {
  return [subtype, bytes](bson_t* d, const char* k) {
    bson_append_binary(d, k, -1, subtype, reinterpret_cast<const uint8_t*>(bytes.data()),
                       bytes.size());
  };
}
// Null, min key and max key have no payload, so one shared closure each is enough.
const Append kNull = [](bson_t* d, const char* k) { bson_append_null(d, k, -1); };
const Append kMinKey = [](bson_t* d, const char* k) { bson_append_minkey(d, k, -1); };
const Append kMaxKey = [](bson_t* d, const char* k) { bson_append_maxkey(d, k, -1); };

struct Element {
  const char* key;
  Append append;
};

// Appending does not look for an existing key, so a list may name the same key twice. The tests
// for repeated keys, null and unconvertible types rely on that, and on the elements keeping their
// order.
Document Build(const std::vector<Element>& elements) {
  Document doc(bson_new());
  for (const Element& e : elements) e.append(doc.get(), e.key);
  return doc;
}

// Numbers compare bit for bit, so that NaN equals NaN and -0 differs from 0.
void ExpectSame(const model::Valute& got, const model::Valute& want, const std::string& name) {
  auto same = [](double a, double b) {
    // A NaN matches any other NaN, whatever its payload bits. Every other number needs equal
    // bytes, which == would not ensure for 0 and -0.
    return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0;
  };
  EXPECT_EQ(got.ID, want.ID) << name;
  EXPECT_EQ(got.Name, want.Name) << name;
  EXPECT_EQ(got.CharCode, want.CharCode) << name;
  EXPECT_TRUE(same(got.Nominal, want.Nominal)) << name << ": nominal " << got.Nominal;
  EXPECT_EQ(got.Date, want.Date) << name;
  EXPECT_TRUE(same(got.Value, want.Value)) << name << ": value " << got.Value;
}

// Decodes the document both ways, into a record of its own and into a
// record added to a lookup's list, and checks that the two agree.
model::Valute Decode(const std::vector<Element>& elements) {
  Document doc = Build(elements);
  model::Valute v;
  store::DecodeBson(*doc, v);
  model::Valutes list;
  store::DecodeInto(*doc, list);
  // ASSERT macros only work in functions returning void, so this one, which returns a record, uses
  // EXPECT.
  EXPECT_EQ(list.size(), 1u);
  // The list hands out a view with its own text types; the texts are copied into strings below so
  // that both results can go through ExpectSame.
  const model::ValuteView& view = list[0];
  ExpectSame({std::string(view.ID), std::string(view.Name), std::string(view.CharCode),
              view.Nominal, view.Date, view.Value},
             v, "decoded into a list, for " + Describe(doc.get()));
  return v;
}

// Conversion depends on the target field. Text fields take strings, symbols, the raw bytes of an
// ObjectId and binary subtypes 0 and 2. Number fields take doubles, both integer widths,
// timestamps, booleans and the min and max keys. Null resets either kind to its zero value, while
// a value of the wrong kind is passed over.
TEST(DecodeBson, ConvertsEachTypeByTheTable) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65a1b2c3d4e5f60718293a4b");
  const Append objectId = [oid](bson_t* d, const char* k) { bson_append_oid(d, k, -1, &oid); };
  const Append symbol = [](bson_t* d, const char* k) { bson_append_symbol(d, k, -1, "sym", 3); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 2^63 is one more than the largest int64, yet exact as a double. Together with NaN, the
  // infinities and -1e19 it must give kMin as a date, since a plain C++ cast of such a value is
  // undefined.
  const double two63 = 9223372036854775808.0;
  // Doubles just below 2^63 are 1024 apart, so this is 2^63 - 1024. It fits in int64 and must come
  // through exactly.
  const double below63 = 9223372036854774784.0;  // the largest double below 2^63

  struct Case {
    const char* name;
    std::vector<Element> doc;
    model::Valute want;
  };
  // Expected records are positional: ID, Name, CharCode, Nominal, Date, Value, so the date stands
  // between the two doubles. Timestamp(1, 2) is 1 * 4294967296 + 2 = 4294967298. With all 64 bits
  // set it is -1 as a signed date, but about 1.8e19 as a double, because floats read it unsigned.
  // Dates cut the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
  const std::vector<Case> cases = {
      {"strings",
       {{"_id", Utf8("i")}, {"name", Utf8("Euro")}, {"char_code", Utf8("EUR")}},
       {"i", "Euro", "EUR", 0, 0, 0}},
      {"string with a NUL byte",
       {{"name", Utf8(std::string("a\0b", 3))}},
       {"", std::string("a\0b", 3), "", 0, 0, 0}},
      {"ObjectId as its 12 raw bytes",
       {{"_id", objectId}},
       {"\x65\xa1\xb2\xc3\xd4\xe5\xf6\x07\x18\x29\x3a\x4b", "", "", 0, 0, 0}},
      {"symbol", {{"char_code", symbol}}, {"", "", "sym", 0, 0, 0}},
      {"binary subtype 0",
       {{"name", Binary(BSON_SUBTYPE_BINARY, "b\xff")}},
       {"", "b\xff", "", 0, 0, 0}},
      {"old binary subtype 2: inner bytes",
       {{"name", Binary(BSON_SUBTYPE_BINARY_DEPRECATED, "old")}},
       {"", "old", "", 0, 0, 0}},
      {"empty binary",
       {{"name", Utf8("x")}, {"name", Binary(BSON_SUBTYPE_BINARY, "")}},
       {"", "", "", 0, 0, 0}},
      {"doubles",
       {{"nominal", Double(0.5)}, {"value", Double(-1e300)}, {"date", Double(2.9)}},
       {"", "", "", 0.5, 2, -1e300}},
      {"double NaN kept in a float", {{"value", Double(nan)}}, {"", "", "", 0, 0, nan}},
      {"negative double truncated toward zero", {{"date", Double(-2.9)}}, {"", "", "", 0, -2, 0}},
      {"date NaN", {{"date", Double(nan)}}, {"", "", "", 0, kMin, 0}},
      {"date +inf", {{"date", Double(inf)}}, {"", "", "", 0, kMin, 0}},
      {"date -inf", {{"date", Double(-inf)}}, {"", "", "", 0, kMin, 0}},
      {"date 2^63", {{"date", Double(two63)}}, {"", "", "", 0, kMin, 0}},
      {"date -2^63 is in range", {{"date", Double(-two63)}}, {"", "", "", 0, kMin, 0}},
      {"date below 2^63", {{"date", Double(below63)}}, {"", "", "", 0, 9223372036854774784, 0}},
      {"date -1e19", {{"date", Double(-1e19)}}, {"", "", "", 0, kMin, 0}},
      {"int32",
       {{"nominal", Int32(1)},
        {"date", Int32(-5)},
        {"value", Int32(std::numeric_limits<int32_t>::min())}},
       {"", "", "", 1, -5, -2147483648.0}},
      {"int64",
       {{"nominal", Int64(kMax)}, {"date", Int64(kMin)}, {"value", Int64(3)}},
       {"", "", "", 9223372036854775807.0, kMin, 3}},
      {"timestamp as (seconds << 32) | increment",
       {{"nominal", Timestamp(1, 2)}, {"date", Timestamp(1, 2)}},
       {"", "", "", 4294967298.0, 4294967298, 0}},
      {"timestamp above int64",
       {{"value", Timestamp(0xffffffff, 0xffffffff)}, {"date", Timestamp(0xffffffff, 0xffffffff)}},
       {"", "", "", 0, -1, 18446744073709551615.0}},
      {"booleans",
       {{"nominal", Bool(true)}, {"date", Bool(true)}, {"value", Bool(false)}},
       {"", "", "", 1, 1, 0}},
      {"null resets every kind",
       {{"name", Utf8("x")},
        {"name", kNull},
        {"nominal", Int32(2)},
        {"nominal", kNull},
        {"date", Int32(3)},
        {"date", kNull},
        {"value", Int32(4)},
        {"value", kNull}},
       {"", "", "", 0, 0, 0}},
      {"min key",
       {{"nominal", kMinKey}, {"date", kMinKey}, {"value", kMinKey}},
       {"", "", "", -9223372036854775808.0, kMin, -9223372036854775808.0}},
      {"max key",
       {{"nominal", kMaxKey}, {"date", kMaxKey}, {"value", kMaxKey}},
       {"", "", "", 9223372036854775807.0, kMax, 9223372036854775807.0}},
      {"numbers do not become texts and texts not numbers",
       {{"name", Int32(1)},
        {"_id", Double(2)},
        {"char_code", Bool(true)},
        {"value", Utf8("12")},
        {"date", Utf8("12")},
        {"nominal", objectId}},
       {"", "", "", 0, 0, 0}},
      {"missing keys stay zero", {}, {"", "", "", 0, 0, 0}},
      {"unknown keys and other letter case skipped",
       {{"Name", Utf8("x")},
        {"_ID", Utf8("x")},
        {"id", Utf8("x")},
        {"date ", Int32(1)},
        {"Value", Int32(1)},
        {"extra", Int32(1)}},
       {"", "", "", 0, 0, 0}},
      {"repeated key: the later convertible value wins",
       {{"char_code", Utf8("A")},
        {"char_code", Utf8("B")},
        {"date", Int32(1)},
        {"date", Int64(7)},
        {"value", Double(1.5)},
        {"value", Utf8("ignored")}},
       {"", "", "B", 0, 7, 1.5}},
  };
  // Decode makes its own comparison of the two ways of decoding, with a message starting "decoded
  // into a list"; a failure that shows the case name is about the expected values.
  for (const Case& c : cases) ExpectSame(Decode(c.doc), c.want, c.name);
}

// Each field first gets a convertible value and then one of another type under the same key. The
// first must survive, which sets these types apart from null, which would reset it.
TEST(DecodeBson, OtherTypesLeaveEveryFieldAsItWas) {
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.5", &dec);
  bson_oid_t oid;
  // The ObjectId is freshly generated and differs from run to run; that does no harm, because no
  // expectation reads it.
  bson_oid_init(&oid, nullptr);
  bson_t inner = BSON_INITIALIZER;
  // With "0" as its key, the same inner document can be appended both as a document and as an
  // array.
  BSON_APPEND_INT32(&inner, "0", 1);
  struct Other {
    const char* name;
    Append append;
  };
  // Several closures hold dec, inner and oid by reference, so these must stay alive and unchanged
  // until the loop is done.
  const std::vector<Other> others = {
      {"binary subtype 4", Binary(BSON_SUBTYPE_UUID, "0123456789abcdef")},
      {"binary user subtype", Binary(BSON_SUBTYPE_USER, "u")},
      {"date and time", [](bson_t* d, const char* k) { bson_append_date_time(d, k, -1, 5000); }},
      {"decimal128", [&dec](bson_t* d, const char* k) { bson_append_decimal128(d, k, -1, &dec); }},
      {"document", [&inner](bson_t* d, const char* k) { bson_append_document(d, k, -1, &inner); }},
      {"array", [&inner](bson_t* d, const char* k) { bson_append_array(d, k, -1, &inner); }},
      {"regex", [](bson_t* d, const char* k) { bson_append_regex(d, k, -1, "a.*", "i"); }},
      {"code", [](bson_t* d, const char* k) { bson_append_code(d, k, -1, "f()"); }},
      {"code with scope",
       [&inner](bson_t* d, const char* k) {
         bson_append_code_with_scope(d, k, -1, "f()", &inner);
       }},
      {"undefined", [](bson_t* d, const char* k) { bson_append_undefined(d, k, -1); }},
      {"database pointer",
       [&oid](bson_t* d, const char* k) { bson_append_dbpointer(d, k, -1, "c", &oid); }},
  };
  for (const Other& o : others) {
    const model::Valute got = Decode({{"_id", Utf8("i")},
                                      {"_id", o.append},
                                      {"name", Utf8("n")},
                                      {"name", o.append},
                                      {"nominal", Int32(3)},
                                      {"nominal", o.append},
                                      {"date", Int32(4)},
                                      {"date", o.append},
                                      {"value", Int32(5)},
                                      {"value", o.append}});
    // The values written first, 3, 4 and 5, are still there, although each was followed by an
    // element of the other type.
    ExpectSame(got, {"i", "n", "", 3, 4, 5}, o.name);
    // For char_code the value comes alone, which shows that an unconvertible value leaves an
    // untouched field empty as well.
    ExpectSame(Decode({{"char_code", o.append}}), {}, o.name);
  }
  // Only now is inner no longer needed: the closures above append from it on every turn of the
  // loop.
  bson_destroy(&inner);
}

TEST(DecodeInto, AddsOneRecordPerDocumentInOrder) {
  model::Valutes list;
  for (const char* code : {"USD", "EUR", "JPY"}) {
    Document doc = Build({{"char_code", Utf8(code)}, {"date", Int64(7)}});
    // The document goes out of scope at the end of each turn, while the list is read after the
    // loop, so its texts must not depend on the document.
    store::DecodeInto(*doc, list);
  }
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].CharCode, "USD");
  EXPECT_EQ(list[1].CharCode, "EUR");
  EXPECT_EQ(list[2].CharCode, "JPY");
  EXPECT_EQ(list[2].Date, 7);
}

TEST(DecodeBson, StartsFromAZeroRecord) {
  // Every field starts with something other than zero. The document has no keys, so only a reset
  // inside DecodeBson can clear them.
  model::Valute v{"old", "old", "old", 1, 2, 3};
  Document empty(bson_new());
  store::DecodeBson(*empty, v);
  ExpectSame(v, {}, "record reused");
}

// --- Find and Store ---

struct FindRun {
  errors::Result<model::ValuteList> result;
  std::vector<boost::json::object> records;
};

FindRun RunFind(store::Currency& currency, const lookup::Context& ctx,
                const model::ValuteFilter& filter) {
  // The result is carried out of the callback through the optional, so the callback must have run
  // before the dereference below.
  std::optional<errors::Result<model::ValuteList>> result;
  auto records = CaptureRecords([&] { result.emplace(Run(currency.Find(ctx, filter))); });
  return {std::move(*result), std::move(records)};
}

// The key names the step that was reached, and its value is the request ID, or "none" when the
// context has none.
void ExpectDebugRecord(const boost::json::object& record, const char* key, const std::string& id) {
  EXPECT_EQ(Str(record, key), id) << boost::json::serialize(record);
  EXPECT_EQ(Str(record, "msg"), "") << boost::json::serialize(record);
  EXPECT_EQ(Str(record, "level"), "debug") << boost::json::serialize(record);
}

TEST(CurrencyFind, CancelledBeforeTheCallGivesAPresentEmptyListAndSendsNothing) {
  // Neither the filter nor the handle is consulted: a missing handle would
  // otherwise fail and an empty filter would be refused.
  store::Currency currency("valute", nullptr);
  for (const model::ValuteFilter& filter : {model::ValuteFilter{}, model::ValuteFilter{1, "USD"}}) {
    FindRun run =
        RunFind(currency, LookupContext("r-1", std::make_shared<ManualSignal>(true)), filter);
    ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
    ASSERT_TRUE(run.result->has_value());
    EXPECT_TRUE((*run.result)->empty());
    // The first record is written before the signal is looked at, the second because it had fired.
    ASSERT_EQ(run.records.size(), 2u);
    ExpectDebugRecord(run.records[0], "Find Currency", "r-1");
    ExpectDebugRecord(run.records[1], "Find Currency cancel", "r-1");
  }
}

TEST(CurrencyFind, EmptyFilterFailsAfterTheFirstRecord) {
  // This handle has no session. The filter error coming back instead of mongo::IsNotConnected
  // shows that the filter is checked before the connection.
  store::Currency currency("valute", std::make_shared<mongo::DB>());
  FindRun first = RunFind(currency, LookupContext(std::nullopt), {});
  FindRun second = RunFind(currency, LookupContext(std::nullopt), {});
  EXPECT_EQ(first.result.error().Text(), "all filter param empty");
  EXPECT_FALSE(first.result.ok());
  EXPECT_FALSE(first.result.error() == second.result.error());
  // The single record is the one written on entry; the refused filter is reported through the
  // result and not logged here.
  ASSERT_EQ(first.records.size(), 1u);
  ExpectDebugRecord(first.records[0], "Find Currency", "none");
}

TEST(CurrencyFind, MissingConnectionPassesNotConnectedOnUnchanged) {
  struct Case {
    const char* name;
    std::shared_ptr<mongo::DB> db;
  };
  // A null handle and a handle without a session must look the same to the caller. The filter has
  // a code, so the run gets past the check for an empty filter.
  const std::vector<Case> cases = {{"no handle", nullptr},
                                   {"handle without session", std::make_shared<mongo::DB>()}};
  for (const Case& c : cases) {
    store::Currency currency("valute", c.db);
    FindRun run = RunFind(currency, LookupContext("r-2"), {0, "USD"});
    // The comparison is with the shared error value itself, so wrapping it or making a new error
    // with the same text would fail.
    EXPECT_TRUE(run.result.error() == mongo::IsNotConnected)
        << c.name << ": " << run.result.error().Text();
    EXPECT_FALSE(run.result.ok()) << c.name;
    ASSERT_EQ(run.records.size(), 1u) << c.name;
    ExpectDebugRecord(run.records[0], "Find Currency", "r-2");
  }
}

TEST(CurrencyStore, DoesNothingAndReportsNoError) {
  // With a null handle, any use of the connection would show up as an error or a crash.
  store::Currency currency("valute", nullptr);
  EXPECT_FALSE(currency.Store({"i", "n", "USD", 1, 2, 3}));
}

TEST(EncodeBson, WritesWhatDecodeBsonReadsWithTheStoredTypes) {
  const model::Valute record{"6750f1a0c0ffee0000000101", "US Dollar", "USD", 1, 20261030, 0.895095};
  Document doc(bson_new());
  store::EncodeBson(record, doc.get());
  bson_iter_t it;
  // Each lookup starts from the beginning of the document, so the order in which EncodeBson writes
  // the keys is not tested.
  ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), store::kId) && BSON_ITER_HOLDS_OID(&it));
  // An ObjectId is 12 bytes, which makes 24 hex digits plus the closing NUL.
  char hex[25];
  bson_oid_to_string(bson_iter_oid(&it), hex);
  EXPECT_EQ(std::string(hex), record.ID);
  ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), store::kDate) && BSON_ITER_HOLDS_INT64(&it));
  // The nominal is 1, a whole number, and must still be stored as a double.
  ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), store::kNominal) && BSON_ITER_HOLDS_DOUBLE(&it));
  model::Valute back;
  store::DecodeBson(*doc, back);
  // The ID is not compared here, because it does not survive the round trip as text: EncodeBson
  // turns the 24 hex digits into an ObjectId, and DecodeBson gives that back as 12 raw bytes.
  EXPECT_EQ(back.Name, record.Name);
  EXPECT_EQ(back.CharCode, record.CharCode);
  EXPECT_EQ(back.Nominal, record.Nominal);
  EXPECT_EQ(back.Date, record.Date);
  EXPECT_EQ(back.Value, record.Value);

  Document withoutId(bson_new());
  // With an empty ID there is nothing to make an ObjectId from, so the key must be left out, not
  // written as an empty value.
  store::EncodeBson({"", "Yen", "JPY", 100, 20261030, 0.6}, withoutId.get());
  EXPECT_FALSE(bson_has_field(withoutId.get(), store::kId));
}

}  // namespace
