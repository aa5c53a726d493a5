#include "controllers/bind.h"

#include <cstdint>
#include <cstdio>

#include "controllers/body.h"
#include "web/status_error.h"

namespace controllers {
namespace {

// Decodes one UTF-8 sequence at the start of `s` (not empty); false when it
// is not valid UTF-8 (overlong forms and surrogates included).
bool DecodeRune(std::string_view s, char32_t& rune, size_t& size) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, rune = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, rune = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, rune = lead & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (s.size() < size) return false;
  for (size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return false;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return rune >= min && rune <= 0x10FFFF && (rune < 0xD800 || rune > 0xDFFF);
}

// Characters that show nothing (controls, invisible spaces and formatting,
// private use, non-characters) and so are escaped when quoted.
bool Unprintable(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
         (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF0 && r <= 0xFFFF);
}

void AppendHex(std::string& out, const char* format, unsigned value) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, format, value);
  out.append(buf, static_cast<size_t>(n));
}

// `s` in double quotes, with backslash escapes for the quote, the backslash,
// unprintable characters and bytes that are not UTF-8, so that a failure
// text shows exactly what the client sent.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (Unprintable(c)) {
            AppendHex(out, "\\x%02x", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t rune;
    size_t size;
    if (!DecodeRune(s.substr(i), rune, size)) {
      AppendHex(out, "\\x%02x", c);
      ++i;
      continue;
    }
    if (!Unprintable(rune)) {
      out.append(s.substr(i, size));
    } else if (rune <= 0xFFFF) {
      AppendHex(out, "\\u%04x", rune);
    } else {
      AppendHex(out, "\\U%08x", rune);
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

errors::Error IntError(std::string_view text, const char* reason) {
  return errors::Error::New("ParseInt: parsing " + Quote(text) + ": " + reason);
}

// The first value under exactly `key`; failing that, the first value of the
// first key that equals it ignoring ASCII case; nullptr when neither exists.
const std::string* Lookup(const FormPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  for (const auto& [k, v] : pairs) {
    if (EqualFoldASCII(k, key)) return &v;
  }
  return nullptr;
}

// Binds the date under `dateKey` (empty reads as 0), then the code under
// `codeKey`; a bad date leaves the code unbound.
errors::Error BindPairs(const FormPairs& pairs, std::string_view dateKey, std::string_view codeKey,
                        GetCurrencyResponse& out) {
  if (const std::string* value = Lookup(pairs, dateKey)) {
    errors::Result<int64_t> date = ParseInt(value->empty() ? std::string_view("0") : *value);
    if (date.err) return BadRequest(date.err);
    out.Date = date.value;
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
  if (errors::Error err = ReadMultipartForm(*req.contentType, req.body, pairs)) {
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

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

errors::Error BadRequest(errors::Error inner) {
  std::string message = inner.Text();
  return web::NewStatusError(400, std::move(message), std::move(inner));
}

errors::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return {0, IntError(text, "invalid syntax")};
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return {0, IntError(text, "invalid syntax")};
  }
  // The magnitude may reach 2^63, the size of the most negative value.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (char ch : digits) {
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (magnitude > (kMaxMagnitude - digit) / 10) return {0, IntError(text, "value out of range")};
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return {static_cast<int64_t>(0 - magnitude), {}};
  if (magnitude == kMaxMagnitude) return {0, IntError(text, "value out of range")};
  return {static_cast<int64_t>(magnitude), {}};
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
