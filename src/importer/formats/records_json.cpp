// Records in the collection's own shape: a JSON array of objects, or JSON
// lines (objects one after another). Each object is cut out of the text first,
// so that its line is known, then scanned for what the value parser does not
// tell (where a syntax error is, a key given twice, the number as written),
// and then parsed on its own.
#include <algorithm>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <limits>
#include <optional>
#include <unordered_set>

#include "importer/failure.h"
#include "importer/formats/formats.h"
#include "importer/records/fields.h"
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

// The line of the member `key` of the object `text` that starts on line
// `first`, for a key written without escapes; else `first`. `text` is JSON
// that has parsed, so a string holds no raw line end.
uint32_t KeyLine(std::string_view text, uint32_t first, std::string_view key) {
  int depth = 0;
  uint32_t line = first;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      const size_t after = text.find_first_not_of(" \t\r\n", end + 1);
      if (depth == 1 && after != std::string_view::npos && text[after] == ':' &&
          text.substr(i + 1, end - i - 1) == key) {
        return line;
      }
      i = end;
    }
  }
  return first;
}

// A value as a fault shows it: its JSON, a number in its shortest form ("1.5",
// not the serializer's "1.5E0"), cut as Quote cuts text.
std::string Shown(const boost::json::value& v) {
  constexpr size_t kShown = 40;
  std::string json;
  if (v.is_double()) {
    char number[32];
    json.assign(number, std::to_chars(number, number + sizeof number, v.get_double()).ptr);
  } else {
    json = boost::json::serialize(v);
  }
  return json.size() > kShown ? json.substr(0, kShown) + "..." : json;
}

// Reads the fields of one record object, which starts on `line` of the input
// as `text`. A fault stands at the line of the key it is about and, once the
// record's "char_code" is a code, under that code, as the record check words
// it: "7: USD: \"value\" must be a JSON number, not \"78,6281\"".
class RecordFields {
 public:
  RecordFields(const boost::json::object& o, std::string_view text, uint32_t line)
      : o_(o), text_(text), line_(line) {}

  errors::Result<model::Valute> Read() {
    static constexpr std::string_view kKeys[] = {"_id",     "name", "char_code",
                                                 "nominal", "date", "value"};
    for (const auto& member : o_) {
      if (std::find(std::begin(kKeys), std::end(kKeys), member.key()) == std::end(kKeys)) {
        return Fault(member.key(), "unknown key " + Quote(member.key()));
      }
    }
    model::Valute r;
    if (const boost::json::value* id = o_.if_contains("_id")) {
      ASSIGN_OR_RETURN(r.ID, ObjectId(*id));
    }
    ASSIGN_OR_RETURN(r.Name, Text("name"));
    ASSIGN_OR_RETURN(r.CharCode, Text("char_code"));
    if (IsCurrencyCode(r.CharCode)) code_ = r.CharCode;
    ASSIGN_OR_RETURN(r.Nominal, Number("nominal"));
    ASSIGN_OR_RETURN(r.Date, Integer("date"));
    ASSIGN_OR_RETURN(r.Value, Number("value"));
    return r;
  }

 private:
  errors::Error Fault(std::string_view key, const std::string& what) const {
    return LineError(KeyLine(text_, line_, key), code_.empty() ? what : code_ + ": " + what);
  }
  // The value of `key`, or the fault that it is missing.
  errors::Result<const boost::json::value*> Value(std::string_view key) const {
    const boost::json::value* v = o_.if_contains(key);
    if (v == nullptr) return Fault(key, "missing \"" + std::string(key) + "\"");
    return v;
  }
  errors::Error NotA(std::string_view key, std::string_view what,
                     const boost::json::value& v) const {
    return Fault(key,
                 "\"" + std::string(key) + "\" must be " + std::string(what) + ", not " + Shown(v));
  }

  errors::Result<double> Number(std::string_view key) const {
    ASSIGN_OR_RETURN(const boost::json::value* v, Value(key));
    if (!v->is_number()) return NotA(key, "a JSON number", *v);
    return v->to_number<double>();
  }
  errors::Result<std::string> Text(std::string_view key) const {
    ASSIGN_OR_RETURN(const boost::json::value* v, Value(key));
    if (!v->is_string()) return NotA(key, "a JSON string", *v);
    return std::string(v->get_string());
  }
  errors::Result<int64_t> Integer(std::string_view key) const {
    ASSIGN_OR_RETURN(const boost::json::value* v, Value(key));
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
      return static_cast<int64_t>(v->get_uint64());
    }
    return NotA(key, "a 64-bit integer", *v);
  }
  // {"$oid": "<24 hex digits>"} as its digits.
  errors::Result<std::string> ObjectId(const boost::json::value& v) const {
    const boost::json::object* o = v.if_object();
    const boost::json::value* oid = o && o->size() == 1 ? o->if_contains("$oid") : nullptr;
    if (oid == nullptr || !oid->is_string() || oid->get_string().size() != 24 ||
        !IsHex(oid->get_string())) {
      return Fault("_id", "\"_id\" must be {\"$oid\": \"<24 hex digits>\"}");
    }
    std::string hex(oid->get_string());
    // One spelling per id, as the database prints it.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return c | 0x20; });
    return hex;
  }

  const boost::json::object& o_;
  std::string_view text_;
  uint32_t line_;
  std::string code_;  // the record's "char_code" once it is read and is a code
};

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
  ASSIGN_OR_RETURN(const model::Valute record, RecordFields(value.as_object(), text, line).Read());
  if (errors::Error err = out.Add(record, line, scan.handler().nominal)) return err;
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
