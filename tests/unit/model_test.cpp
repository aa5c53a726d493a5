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

TEST(ValuteJson, AbsentListIsNullAndEmptyListIsEmptyArray) {
  std::string absent, empty;
  ASSERT_FALSE(json::Encode(absent, model::ValuteList{}));
  ASSERT_FALSE(json::Encode(empty, model::ValuteList(std::in_place)));
  EXPECT_EQ(absent, "null");
  EXPECT_EQ(empty, "[]");
}

TEST(RequestID, TextUnderReqIdElseNone) {
  struct Case {
    const char* name;
    std::optional<std::any> value;
    std::string want;
  };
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
