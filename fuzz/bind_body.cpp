// Fuzzes body binding. The first byte picks the Content-Type; the bytes up to
// the first line feed are the query (for multipart: the Content-Type's
// parameters, boundary included); the rest is the body, declared by a
// Content-Length or not, as the first byte's top bit says.
#include <array>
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

constexpr std::array<std::string_view, 6> kTypes = {
    "application/json",
    "application/xml",
    "text/xml; charset=utf-8",
    "multipart/form-data",
    "application/x-www-form-urlencoded",
    "text/plain",
};
constexpr size_t kMultipart = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t kind = (data[0] & 0x7F) % kTypes.size();
  const bool declared = (data[0] & 0x80) == 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t newline = rest.find('\n');
  const std::string_view head = rest.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

  std::string contentType(kTypes[kind]);
  web::QueryParams query;
  if (kind == kMultipart) {
    contentType += head;
  } else {
    query = web::ParseQuery(head);
  }
  const controllers::BindRequest req{
      query, contentType, declared ? std::optional<uint64_t>(body.size()) : std::nullopt, body};

  controllers::GetCurrencyResponse out;
  std::string answer;
  if (const errors::Error err = controllers::Bind(req, out)) {
    const auto* status = err.As<web::StatusError>();
    FUZZ_CHECK(status != nullptr && (status->code() == 400 || status->code() == 415));
    json::AppendString(answer, err.Text());
  } else {
    FUZZ_CHECK(!json::Encode(answer, out));
  }
  return 0;
}
