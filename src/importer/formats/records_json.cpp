// Records in the collection's own shape: a JSON array of objects, or JSON
// lines (objects one after another). Each object is cut out of the text first,
// so that its line is known, then scanned for what the value parser does not
// tell (where a syntax error is, a key given twice, the number as written),
// and then parsed on its own.
#include <algorithm>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <optional>
#include <unordered_set>

#include "importer/failure.h"
#include "importer/formats/formats.h"
#include "importer/text.h"

namespace importer {
namespace {

// Walks the text, counting lines up to the current position.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && std::string_view(" \t\r\n").find(text_[pos_]) != npos) {
      Advance(1);
    }
  }
  bool AtEnd() const { return pos_ == text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  uint32_t line() const { return line_; }
  void Advance(size_t n) {
    line_ +=
        static_cast<uint32_t>(std::count(text_.begin() + pos_, text_.begin() + pos_ + n, '\n'));
    pos_ += n;
  }

  // The line and column (in bytes, from 1) of the byte `ahead` bytes from here.
  std::pair<uint32_t, size_t> PlaceAhead(size_t ahead) const {
    const size_t at = std::min(pos_ + ahead, text_.size());
    const size_t lineStart = at == 0 ? npos : text_.rfind('\n', at - 1);
    return {
        line_ + static_cast<uint32_t>(std::count(text_.begin() + pos_, text_.begin() + at, '\n')),
        at - (lineStart == npos ? 0 : lineStart + 1) + 1};
  }

  // The object that starts here, up to its closing brace; empty when it is not closed.
  std::string_view Object() const {
    int depth = 0;
    bool inString = false;
    for (size_t i = pos_; i < text_.size(); ++i) {
      const char c = text_[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return text_.substr(pos_, i + 1 - pos_);
      }
    }
    return {};
  }

 private:
  static constexpr size_t npos = std::string_view::npos;
  std::string_view text_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
};

// A handler of boost::json::basic_parser that builds nothing: it notes the
// first key given twice in one object (the value parser keeps the last one, so
// "char_code" given twice would silently be the second) and the text of the
// number given for the record's "nominal" (the value parser converts it to a
// double, which rounds 2^53 + 1 to 2^53).
struct Scan {
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  std::vector<std::unordered_set<std::string>> objects;  // the keys of each open object
  size_t depth = 0;                                      // open objects and arrays
  std::string key;                                       // the key being read
  std::string recordKey;                // the latest key of the record's own object
  std::string number;                   // the number being read
  std::string nominal;                  // the record's "nominal" as written, if a number
  std::optional<std::string> repeated;  // the first key given twice

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return ++depth, true; }
  bool on_array_end(size_t, error_code&) { return --depth, true; }
  bool on_object_begin(error_code&) {
    ++depth;
    objects.emplace_back();
    return true;
  }
  bool on_object_end(size_t, error_code&) {
    --depth;
    objects.pop_back();
    return true;
  }
  bool on_string_part(string_view, size_t, error_code&) { return true; }
  bool on_string(string_view, size_t, error_code&) { return true; }
  bool on_key_part(string_view s, size_t, error_code&) { return key.append(s), true; }
  bool on_key(string_view s, size_t, error_code& ec) {
    key.append(s);
    if (depth == 1) recordKey = key;
    if (!objects.back().insert(key).second) {
      repeated = std::move(key);
      ec = boost::json::error::extra_data;  // stops the scan here; `repeated` tells why
      return false;
    }
    key.clear();
    return true;
  }
  bool on_number_part(string_view s, error_code&) { return number.append(s), true; }
  bool Number(string_view s) {
    number.append(s);
    if (depth == 1 && recordKey == "nominal") nominal = number;
    number.clear();
    return true;
  }
  bool on_int64(int64_t, string_view s, error_code&) { return Number(s); }
  bool on_uint64(uint64_t, string_view s, error_code&) { return Number(s); }
  bool on_double(double, string_view s, error_code&) { return Number(s); }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

bool IsHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

errors::Error Missing(std::string_view key) {
  return errors::Error::New("missing \"" + std::string(key) + "\"");
}

errors::Result<double> Number(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return Missing(key);
  if (!v->is_number()) return errors::Error::New("\"" + std::string(key) + "\" is no number");
  return v->to_number<double>();
}

errors::Result<std::string> Text(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return Missing(key);
  if (!v->is_string()) return errors::Error::New("\"" + std::string(key) + "\" is no text");
  return std::string(v->get_string());
}

errors::Result<int64_t> Integer(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return Missing(key);
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
    return static_cast<int64_t>(v->get_uint64());
  }
  return errors::Error::New("\"" + std::string(key) + "\" is no 64-bit integer");
}

// {"$oid": "<24 hex digits>"} as its digits.
errors::Result<std::string> ObjectId(const boost::json::value& v) {
  const boost::json::object* o = v.if_object();
  const boost::json::value* oid = o && o->size() == 1 ? o->if_contains("$oid") : nullptr;
  if (oid == nullptr || !oid->is_string() || oid->get_string().size() != 24 ||
      !IsHex(oid->get_string())) {
    return errors::Error::New("\"_id\" must be {\"$oid\": \"<24 hex digits>\"}");
  }
  std::string hex(oid->get_string());
  // One spelling per id, as the database prints it.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return c | 0x20; });
  return hex;
}

errors::Result<model::Valute> Record(const boost::json::object& o) {
  static constexpr std::string_view kKeys[] = {"_id",     "name", "char_code",
                                               "nominal", "date", "value"};
  for (const auto& member : o) {
    if (std::find(std::begin(kKeys), std::end(kKeys), member.key()) == std::end(kKeys)) {
      return errors::Error::New("unknown key " + Quote(member.key()));
    }
  }
  model::Valute r;
  if (const boost::json::value* id = o.if_contains("_id")) {
    ASSIGN_OR_RETURN(r.ID, ObjectId(*id));
  }
  ASSIGN_OR_RETURN(r.Name, Text(o, "name"));
  ASSIGN_OR_RETURN(r.CharCode, Text(o, "char_code"));
  ASSIGN_OR_RETURN(r.Nominal, Number(o, "nominal"));
  ASSIGN_OR_RETURN(r.Date, Integer(o, "date"));
  ASSIGN_OR_RETURN(r.Value, Number(o, "value"));
  return r;
}

// Parses the object at the cursor and moves past it.
errors::Error ReadObject(Cursor& at, Records& out) {
  const uint32_t line = at.line();
  const std::string_view text = at.Object();
  if (text.empty()) return LineError(line, "a record that is not closed");
  boost::json::basic_parser<Scan> scan{boost::json::parse_options()};
  boost::system::error_code ec;
  const size_t scanned = scan.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    const auto [faultLine, column] = at.PlaceAhead(scanned);
    if (scan.handler().repeated) {
      return LineError(faultLine, "repeated key " + Quote(*scan.handler().repeated));
    }
    return LineError(faultLine,
                     "not JSON: " + ec.message() + " at column " + std::to_string(column));
  }
  boost::json::parser parser;
  parser.write(text.data(), text.size(), ec);
  if (ec) return LineError(line, "not JSON: " + ec.message());  // the scan found none
  const boost::json::value value = parser.release();
  auto recordResult = Record(value.as_object());
  if (!recordResult.ok()) return LineError(line, recordResult.error().Text());
  if (errors::Error err = out.Add(*recordResult, line, scan.handler().nominal)) return err;
  at.Advance(text.size());
  return {};
}

}  // namespace

errors::Error ParseRecordsJson(std::string_view text, Records& out) {
  const size_t before = out.size();
  Cursor at(text);
  at.SkipSpace();
  const bool array = at.Peek() == '[';
  if (array) at.Advance(1);
  for (;;) {
    at.SkipSpace();
    if (array && at.Peek() == ']' && out.size() == before) break;
    if (!array && at.AtEnd()) break;
    if (at.Peek() != '{') return LineError(at.line(), "expected a record {...}");
    if (out.full()) return TooManyRecords(at.line());
    if (errors::Error err = ReadObject(at, out)) return err;
    if (!array) continue;
    at.SkipSpace();
    if (at.Peek() == ']') break;
    if (at.Peek() != ',') return LineError(at.line(), "expected , or ] after a record");
    at.Advance(1);
  }
  if (array) {
    at.Advance(1);  // the closing bracket
    at.SkipSpace();
    if (!at.AtEnd()) return LineError(at.line(), "text after the closing ]");
  }
  return {};
}

}  // namespace importer
