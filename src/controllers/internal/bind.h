// Binding of a currency request into `GetCurrencyResponse`: the query first,
// then the body by its Content-Type; the first failure ends it.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "json/writer.h"
#include "web/query.h"

namespace controllers {

// The bound request parameters; JSON keys date and char_code.
struct GetCurrencyResponse {
  int64_t Date = 0;
  std::string CharCode;
};

void ToJson(json::Writer& w, const GetCurrencyResponse& r);

// What binding reads of a request, whatever its method.
struct BindRequest {
  const web::QueryParams& query;                // the request's query, parsed once
  std::optional<std::string_view> contentType;  // nullopt: no Content-Type header
  // The declared Content-Length; nullopt for a body of undeclared length.
  std::optional<uint64_t> contentLength;
  std::string_view body;
};

// Binds `req` into `out` in two stages, each overwriting what the one before
// set:
//  1. the query: keys `date` and `char_code`, exactly or ignoring ASCII case;
//  2. the body, unless its declared length is 0: by Content-Type prefix JSON,
//     XML, or form values (the query's pairs, then multipart fields) matched
//     by the field names `Date` and `CharCode`.
// A failure is a web::StatusError: 400 with the parser's text as message and
// inner error, or 415 "Unsupported Media Type" for any other Content-Type. On
// failure `out` may hold what the stages before the failing one bound.
errors::Error Bind(const BindRequest& req, GetCurrencyResponse& out);

// The decimal 64-bit reading of `text` that every binder uses: an optional
// sign and one or more digits, nothing else. Its failure text is
// `ParseInt: parsing "<text, quoted>": invalid syntax` (or `value out of range`);
// a long text shows only its start (text::QuoteEcho).
errors::Result<int64_t> ParseInt(std::string_view text);

}  // namespace controllers
