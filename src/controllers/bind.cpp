#include "controllers/internal/bind.h"

#include <cstdint>

#include "controllers/internal/body.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/echo.h"
#include "web/status_error.h"

namespace controllers {
namespace {

errors::Error IntError(std::string_view text, const char* reason) {
  return errors::Error::New("ParseInt: parsing " + text::QuoteEcho(text) + ": " + reason);
}

// The first value under exactly `key`; failing that, the first value of the
// first key that equals it ignoring ASCII case; nullptr when neither exists.
const std::string* Lookup(const FormPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  for (const auto& [k, v] : pairs) {
    if (text::EqualFoldASCII(k, key)) return &v;
  }
  return nullptr;
}

// Binds the date under `dateKey` (empty reads as 0), then the code under
// `codeKey`; a bad date leaves the code unbound.
errors::Error BindPairs(const FormPairs& pairs, std::string_view dateKey, std::string_view codeKey,
                        GetCurrencyResponse& out) {
  if (const std::string* value = Lookup(pairs, dateKey)) {
    errors::Result<int64_t> date = ParseInt(value->empty() ? std::string_view("0") : *value);
    if (!date.ok()) return BadRequest(date.error());
    out.Date = *date;
  }
  if (const std::string* value = Lookup(pairs, codeKey)) out.CharCode = *value;
  return {};
}

// Form values are the query's pairs (this route reads no urlencoded body),
// followed by the fields of a multipart body.
errors::Error BindForm(const BindRequest& req, bool multipart, GetCurrencyResponse& out) {
  if (req.query.err) return BadRequest(req.query.err);
  if (!multipart) return BindPairs(req.query.pairs, "Date", "CharCode", out);
  FormPairs pairs = req.query.pairs;
  if (errors::Error err =
          ReadMultipartForm(*req.contentType, req.body, {"Date", "CharCode"}, pairs)) {
    return BadRequest(err);
  }
  return BindPairs(pairs, "Date", "CharCode", out);
}

}  // namespace

void ToJson(json::Writer& w, const GetCurrencyResponse& r) {
  w.BeginObject();
  w.Key("date");
  w.Int(r.Date);
  w.Key("char_code");
  w.String(r.CharCode);
  w.EndObject();
}

errors::Error BadRequest(errors::Error inner) {
  std::string message = inner.Text();
  return web::NewStatusError(400, std::move(message), std::move(inner));
}

errors::Result<int64_t> ParseInt(std::string_view text) {
  const text::Decimal number = text::ReadDecimal(text);
  if (number.fault == text::DecimalFault::kSyntax) return IntError(text, "invalid syntax");
  if (number.fault == text::DecimalFault::kRange) return IntError(text, "value out of range");
  return number.value;
}

errors::Error Bind(const BindRequest& req, GetCurrencyResponse& out) {
  if (errors::Error err = BindPairs(req.query.pairs, "date", "char_code", out)) return err;

  if (req.contentLength == 0) return {};
  const std::string_view type = req.contentType.value_or("");
  if (type.starts_with("application/json")) return DecodeJsonBody(req.body, out);
  if (type.starts_with("application/xml") || type.starts_with("text/xml")) {
    return DecodeXmlBody(req.body, out);
  }
  if (type.starts_with("application/x-www-form-urlencoded")) return BindForm(req, false, out);
  if (type.starts_with("multipart/form-data")) return BindForm(req, true, out);
  return web::NewStatusError(415, "Unsupported Media Type");
}

}  // namespace controllers
