/*
 * Checks the JSON text of model records and the request id read from a lookup context. A single
 * Valute, a ValuteList and a Valutes all go through json::Encode, which appends to the given
 * string and returns something that tests false on success. The single-record text is pinned
 * literally first, then serves as the yardstick for the bulk list.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"

namespace {

std::string Encode(const model::Valute& v) {
  std::string out;
  EXPECT_FALSE(json::Encode(out, v));
  return out;
}

TEST(ValuteJson, WritesAllSixKeysInOrderEvenWhenZero) {
  EXPECT_EQ(Encode(model::Valute{}),
            R"({"id":"","name":"","char_code":"","nominal":0,"date":0,"value":0})");
  EXPECT_EQ(
      Encode({"a1", "Euro", "EUR", 1, -20240101, 99.25}),
      R"({"id":"a1","name":"Euro","char_code":"EUR","nominal":1,"date":-20240101,"value":99.25})");
}

// A default ValuteList holds no list at all, while std::in_place makes one that is present with no
// elements; the JSON must keep the two apart.
TEST(ValuteJson, AbsentListIsNullAndEmptyListIsEmptyArray) {
  std::string absent, empty;
  ASSERT_FALSE(json::Encode(absent, model::ValuteList{}));
  ASSERT_FALSE(json::Encode(empty, model::ValuteList(std::in_place)));
  EXPECT_EQ(absent, "null");
  EXPECT_EQ(empty, "[]");
}

// A list of many records, their texts spread over many blocks (one of them
// longer than any block), written exactly as the records it copied, and
// still so after being copied, moved and copied over.
TEST(ValutesJson, WritesItsRecordsAsTheRecordsThemselves) {
  std::vector<model::Valute> records;
  for (int i = 0; i < 5000; ++i) {
    // Name lengths cycle through 0 to 39 letters plus a two-byte UTF-8 letter and '<'. Record 0
    // has an empty code, nominal 1, date 20000101 and value 1.
    records.push_back({"id-" + std::to_string(i), std::string(i % 40, 'n') + "\xd0\x94<",
                       i % 2 ? "USD" : "", 1.0 + i, 20000101 + i, 1.0 / (i + 1)});
  }
  records[77].Name = std::string(200000, 'x');
  std::string want = "[";
  for (const model::Valute& v : records) {
    if (want.size() > 1) want += ',';
    ASSERT_FALSE(json::Encode(want, v));
  }
  want += ']';

  model::Valutes list;
  for (const model::Valute& v : records) {
    model::ValuteView& view = list.Add();
    view = {list.Keep(v.ID), list.Keep(v.Name), list.Keep(v.CharCode), v.Nominal, v.Date, v.Value};
  }
  model::Valutes copy = list;
  model::Valutes moved = std::move(list);
  // Starts with a record of its own, so the assignment below must replace content, not add to it.
  model::Valutes assigned{records[0]};
  assigned = copy;
  for (const model::Valutes* l : {&copy, &moved, &assigned}) {
    std::string out;
    ASSERT_FALSE(json::Encode(out, *l));
    EXPECT_EQ(out, want);
  }
}

TEST(RequestID, TextUnderReqIdElseNone) {
  struct Case {
    const char* name;
    std::optional<std::any> value;
    std::string want;
  };
  // Only a std::string counts as text: an empty one is returned as it is, but a character pointer
  // gives "none".
  const std::vector<Case> cases = {
      {"text", std::any(std::string("5f0c-id")), "5f0c-id"},
      {"empty text", std::any(std::string()), ""},
      {"no value", std::nullopt, "none"},
      {"integer", std::any(42), "none"},
      {"character pointer", std::any(static_cast<const char*>("id")), "none"},
  };
  for (const Case& c : cases) {
    lookup::Context ctx;
    // The key is built at run time: it must match by its text alone.
    if (c.value) ctx = ctx.WithValue(std::string("req-") + "id", *c.value);
    EXPECT_EQ(model::RequestID(ctx), c.want) << c.name;
  }
}

TEST(RequestID, OtherKeysAreNotTheRequestID) {
  const lookup::Context ctx =
      lookup::Context().WithValue("req_id", std::string("x")).WithValue("REQ-ID", std::string("y"));
  EXPECT_EQ(model::RequestID(ctx), "none");
}

}  // namespace
