// JSON request bodies, decoded with Boost.JSON's event parser so that only
// the two fields are ever kept, whatever else the body holds.
#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <limits>
#include <optional>

#include "controllers/internal/body.h"
#include "text/ascii.h"
#include "text/echo.h"
#include "text/escape.h"
#include "web/status_error.h"

namespace controllers {
namespace {

namespace bj = boost::json;

// Deep enough for any honest body. The parser recurses once per level on the
// calling thread's stack: at this depth about 0.4 MiB in a release build and
// 3.5 MiB under the sanitizers, well inside an I/O thread's 16 MiB.
constexpr size_t kMaxDepth = 6000;

struct Mismatch {
  std::string expected;  // the type the record wants
  std::string got;       // the kind of JSON value found
  std::string field;     // the record's JSON key; empty for the body itself
};

// Parser events → record fields. Only members of the top-level object count.
class FieldSink {
 public:
  constexpr static size_t max_object_size = std::numeric_limits<size_t>::max();
  constexpr static size_t max_array_size = std::numeric_limits<size_t>::max();
  constexpr static size_t max_key_size = std::numeric_limits<size_t>::max();
  constexpr static size_t max_string_size = std::numeric_limits<size_t>::max();

  // With `stopAtMismatch` the parse ends at the first mismatch, so the
  // parser's position tells where it is.
  FieldSink(GetCurrencyResponse& out, bool stopAtMismatch)
      : out_(out), stopAtMismatch_(stopAtMismatch) {}

  const std::optional<Mismatch>& mismatch() const { return mismatch_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    const bool ok = depth_ == 0 || Kind("object", ec);
    ++depth_;
    return ok;
  }
  bool on_object_end(size_t, bj::error_code&) { return --depth_, true; }
  bool on_array_begin(bj::error_code& ec) {
    const bool ok = Kind("array", ec);
    ++depth_;
    return ok;
  }
  bool on_array_end(size_t, bj::error_code&) { return --depth_, true; }

  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    if (depth_ == 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    if (depth_ != 1) return true;
    text_.append(s.data(), s.size());
    pending_ = FieldFor(text_);
    text_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    if (Pending() == Field::kCharCode) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t, bj::error_code& ec) {
    if (Pending() != Field::kCharCode) return Kind("string", ec);
    text_.append(s.data(), s.size());
    out_.CharCode = std::move(text_);
    text_.clear();
    pending_ = Field::kNone;
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (Pending() == Field::kDate) text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t value, bj::string_view, bj::error_code& ec) {
    if (Pending() != Field::kDate) return Kind("number", ec);
    text_.clear();
    out_.Date = value;
    pending_ = Field::kNone;
    return true;
  }
  // Above the int64 range, or with a fraction or an exponent.
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code& ec) { return Number(s, ec); }
  bool on_double(double, bj::string_view s, bj::error_code& ec) { return Number(s, ec); }

  bool on_bool(bool, bj::error_code& ec) { return Kind("bool", ec); }
  // A null leaves the field as it was.
  bool on_null(bj::error_code&) {
    if (depth_ == 1) pending_ = Field::kNone;
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  enum class Field { kNone, kDate, kCharCode };

  static Field FieldFor(std::string_view key) {
    if (key == "date") return Field::kDate;
    if (key == "char_code") return Field::kCharCode;
    if (text::EqualFoldASCII(key, "date")) return Field::kDate;
    if (text::EqualFoldASCII(key, "char_code")) return Field::kCharCode;
    return Field::kNone;
  }

  // The field that a value about to be read at this depth goes into.
  Field Pending() const { return depth_ == 1 ? pending_ : Field::kNone; }

  bool Number(bj::string_view last, bj::error_code& ec) {
    if (Pending() != Field::kDate) return Kind("number", ec);
    text_.append(last.data(), last.size());
    std::string got = "number " + text::Echo(text_);
    text_.clear();
    return Kind(std::move(got), ec);
  }

  // A value of kind `got` where the pending field (or, at the top, the
  // record) wants another kind; values inside other members are no concern.
  bool Kind(std::string got, bj::error_code& ec) {
    if (depth_ > 1) return true;
    Mismatch m{"GetCurrencyResponse", std::move(got), ""};
    if (depth_ == 1) {
      const Field field = pending_;
      pending_ = Field::kNone;
      if (field == Field::kNone) return true;
      m.expected = field == Field::kDate ? "int64" : "string";
      m.field = field == Field::kDate ? "date" : "char_code";
    }
    if (!mismatch_) mismatch_ = std::move(m);
    if (!stopAtMismatch_) return true;
    ec = bj::error::exception;
    return false;
  }

  GetCurrencyResponse& out_;
  const bool stopAtMismatch_;
  std::optional<Mismatch> mismatch_;
  size_t depth_ = 0;
  Field pending_ = Field::kNone;
  std::string text_;  // the key, string or number being read
};

struct Parsed {
  size_t consumed = 0;
  bj::error_code ec;
  std::optional<Mismatch> mismatch;
};

// Parses the first JSON value of `body` into `out`.
Parsed Parse(std::string_view body, GetCurrencyResponse& out, bool stopAtMismatch) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  bj::basic_parser<FieldSink> parser(options, out, stopAtMismatch);
  Parsed parsed;
  parsed.consumed = parser.write_some(false, body.data(), body.size(), parsed.ec);
  parsed.mismatch = parser.handler().mismatch();
  return parsed;
}

// The code unit of the escape "\uXXXX" at `at`, or -1 when there is none.
int EscapedUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = text::HexValue(s[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// A surrogate escape that is not half of a high-low pair is well-formed JSON
// text that the parser refuses; it stands for U+FFFD. Such escapes are
// rewritten as "\ufffd", of the same length, so offsets stay as they were.
// Returns `body` itself, or `scratch` holding the rewritten copy.
std::string_view ReplaceLoneSurrogates(std::string_view body, std::string& scratch) {
  std::string_view out = body;
  // Outside strings a backslash is a syntax error before anything rewritten
  // after it counts, so escapes need no tracking of quotes.
  for (size_t i = body.find('\\'); i != std::string_view::npos; i = body.find('\\', i)) {
    const int unit = EscapedUnit(body, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;
      continue;
    }
    const int next = unit <= 0xDBFF ? EscapedUnit(body, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      i += 12;
      continue;
    }
    if (out.data() == body.data()) {
      scratch.assign(body);
      out = scratch;
    }
    scratch.replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

errors::Error Failure(std::string message, std::string inner) {
  return web::NewStatusError(400, std::move(message), errors::Error::New(std::move(inner)));
}

}  // namespace

errors::Error DecodeJsonBody(std::string_view body, GetCurrencyResponse& out) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Failure("EOF", "EOF");

  std::string rewritten;
  body = ReplaceLoneSurrogates(body, rewritten);

  // A mismatch counts only in a well-formed value, so the first pass reads
  // the whole value; a second one, stopping at the mismatch, locates it.
  GetCurrencyResponse bound = out;
  const Parsed parsed = Parse(body, bound, false);
  if (parsed.ec == bj::error::incomplete) return Failure("unexpected EOF", "unexpected EOF");
  if (parsed.ec) {
    const std::string text = parsed.ec.message();
    return Failure("Syntax error: offset=" + std::to_string(parsed.consumed) + ", error=" + text,
                   text);
  }
  if (const std::optional<Mismatch>& m = parsed.mismatch) {
    GetCurrencyResponse scratch;
    const size_t offset = Parse(body, scratch, true).consumed;
    std::string inner =
        "cannot decode JSON " + m->got + " into " +
        (m->field.empty() ? m->expected : "field " + m->field + " of type " + m->expected);
    return Failure("Unmarshal type error: expected=" + m->expected + ", got=" + m->got +
                       ", field=" + m->field + ", offset=" + std::to_string(offset),
                   std::move(inner));
  }
  out = std::move(bound);
  return {};
}

}  // namespace controllers
