// Fuzzes the query binder: the input is a raw query string, parsed and bound
// as a request without a body. The same bytes also go through the integer
// parser, whose result is checked against std::from_chars.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "controllers/internal/bind.h"
#include "json/writer.h"
#include "web/query.h"
#include "web/status_error.h"

namespace {

// ParseInt accepts one optional sign and one or more digits; from_chars
// knows no "+", so it reads the text without one.
void CheckParseInt(std::string_view text) {
  const errors::Result<int64_t> got = controllers::ParseInt(text);
  std::string_view unsigned_digits = text;
  if (text.starts_with('+') || text.starts_with('-')) unsigned_digits.remove_prefix(1);
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  const bool syntax = !unsigned_digits.empty() &&
                      unsigned_digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!syntax) {
    FUZZ_CHECK(got.error());
    FUZZ_CHECK(got.error().Text().starts_with("ParseInt: parsing ") &&
               got.error().Text().ends_with(": invalid syntax"));
    return;
  }
  int64_t want = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
  if (ec == std::errc::result_out_of_range) {
    FUZZ_CHECK(got.error() && got.error().Text().ends_with(": value out of range"));
    return;
  }
  FUZZ_CHECK(ec == std::errc() && end == digits.data() + digits.size());
  FUZZ_CHECK(got.ok() && *got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckParseInt(input);

  const web::QueryParams query = web::ParseQuery(input);
  for (const auto& [key, value] : query.pairs) FUZZ_CHECK(query.First(key) != nullptr);
  controllers::GetCurrencyResponse out;
  const controllers::BindRequest req{query, std::nullopt, 0, {}};
  std::string answer;
  if (const errors::Error err = controllers::Bind(req, out)) {
    const auto* status = err.As<web::StatusError>();
    FUZZ_CHECK(status != nullptr && status->code() == 400);
    json::AppendString(answer, err.Text());
  } else {
    FUZZ_CHECK(!json::Encode(answer, out));
  }
  return 0;
}
