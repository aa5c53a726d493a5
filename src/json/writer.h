// JSON text writer shared by the log records and every HTTP answer, with
// exact escaping and number forms; types describe themselves through
// `ToJson(json::Writer&, const T&)`.
//
// Thread-safety: a Writer is used by one thread at a time.
#pragma once

#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/error.h"

namespace json {

// The key of a member as the program spells it: a string literal of printable
// ASCII that needs no escaping, checked when the program is built, so that
// writing it is a copy.
class Name {
 public:
  template <size_t N>
  consteval Name(const char (&key)[N]) : key_(key, N - 1) {  // NOLINT: implicit, as literals are
    for (char c : key_) {
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        throw "json::Name: the key needs escaping";
      }
    }
  }
  constexpr std::string_view text() const { return key_; }

 private:
  std::string_view key_;
};

// Texts: UTF-8; `"` and `\` escaped; \n \r \t; other controls as \u00xx;
// `<` `>` `&` as \u003c \u003e \u0026; U+2028/U+2029 escaped; each byte that
// is not part of valid UTF-8 written as \ufffd; everything else unchanged.
// Doubles: shortest round-trip form, plain when zero or 1e-6 <= |x| < 1e21,
// otherwise exponent form (1e+21, 1e-7). NaN and infinities cannot be
// written: the writer records an error and the caller must drop the output.
//
// The writer appends to a caller-owned buffer, so a buffer can be reused
// between answers. While it writes, the buffer may run past the text with
// room for more; it holds exactly the text once the writer is gone. Compact
// by default; with `indent` every member and element stands on its own line,
// two blanks per level, "key": value, and empty objects and arrays stay {}
// and [].
//
// Types describe themselves with a free function found by argument-dependent
// lookup: `void ToJson(json::Writer&, const T&)`. `json::Write(w, value)`
// dispatches to it and covers texts, numbers, truth values, lists (an absent
// optional list is null, a present empty one []) and text-keyed maps.
class Writer {
 public:
  explicit Writer(std::string& out, bool indent = false);
  // Cuts the buffer to the text written.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(Name key);
  // A key that is data (a map's), escaped as a text is.
  void KeyText(std::string_view key);

  void String(std::string_view text);
  void Int(int64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();
  // A time value with its fraction of the second, in the local time zone.
  void Time(std::chrono::system_clock::time_point t);

  // Makes room for `bytes` more at once, for a value whose size the caller
  // knows about: the buffer then grows once rather than step by step.
  void Reserve(size_t bytes);

  // The first failure met (a value without JSON form), or none.
  const errors::Error& error() const { return error_; }

  class Object;

 private:
  // The comma (and, indented, the line break) before a value or a key.
  // These, Key, String and the containers' ends are inline: an answer of
  // thousands of records calls them for every member.
  void BeforeValue();
  void NewLine();
  // At least `n` bytes of room at the write position.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - pos_) < n) Grow(n);
    return pos_;
  }
  void Grow(size_t n);
  void Put(std::string_view bytes);
  void Put(char c) {
    *Room(1) = c;
    ++pos_;
  }
  void PutString(std::string_view text);
  // PutString for a text that is not short and plain, and Double for a value
  // without JSON form: out of line, so that the common cases save no
  // registers for them.
  void PutLongString(std::string_view text);
  void Unsupported(double value);

  // Write at `p`, with no room check, and return the end. QuotedAt takes at
  // most Object::StringBytes(text), DoubleAt and IntAt Object::kNumberBytes;
  // DoubleAt returns null, having written nothing, for a value without JSON
  // form.
  static char* QuotedAt(char* p, std::string_view text);
  static char* DoubleAt(char* p, double value);
  static char* IntAt(char* p, int64_t value);

  std::string& out_;
  // The text written ends at pos_; the buffer's bytes from there to end_
  // are room, cut off when the writer goes.
  char* pos_;
  char* end_;
  bool indent_;
  // One entry per open container: whether it already holds a member. Held
  // inline, so that encoding an answer allocates nothing for it.
  boost::container::small_vector<bool, 16> nonEmpty_;
  bool afterKey_ = false;
  errors::Error error_;
};

// An object whose size the caller bounds, written with one room check for all
// of its members rather than one for each key and value: for the records of
// an answer of thousands. The bytes are those that BeginObject, Key and the
// value calls, then EndObject, would write. While the Object lives, it alone
// writes to the writer, one member at a time; it ends the object when it goes.
//
//   using Object = json::Writer::Object;
//   Object o(w, 2, Object::MemberBytes("name", Object::StringBytes(name)) +
//                      Object::MemberBytes("rate", Object::kNumberBytes));
//   o.String("name", name);
//   o.Double("rate", rate);
class Writer::Object {
 public:
  // The most bytes of one number.
  static constexpr size_t kNumberBytes = 32;
  // The most bytes of `text` as a JSON string: quotes, and six bytes for each
  // byte at most (\u00xx for a control, \ufffd for a stray byte).
  static constexpr size_t StringBytes(std::string_view text) { return 6 * text.size() + 2; }
  // The most bytes of a member `key` whose value takes at most `value`
  // bytes, compact, with the comma before it.
  static constexpr size_t MemberBytes(Name key, size_t value) {
    return key.text().size() + 4 + value;
  }

  // Begins the object, with room for `members` members that take at most
  // `bytes` in all (the sum of their MemberBytes); the room for line breaks,
  // indentation and the blanks after the keys is added here.
  Object(Writer& w, size_t members, size_t bytes);
  // Ends the object.
  ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void String(Name key, std::string_view text) { p_ = QuotedAt(Member(key), text); }
  void Int(Name key, int64_t value) { p_ = IntAt(Member(key), value); }
  void Double(Name key, double value) {
    char* p = Member(key);
    p_ = DoubleAt(p, value);
    if (p_ == nullptr) {
      p_ = p;
      w_.Unsupported(value);
    }
  }

 private:
  // Writes what stands before a member's value: the comma, the line break
  // and indentation when indented, the key.
  char* Member(Name key);
  // A line break and `width` blanks.
  static char* LineAt(char* p, size_t width);

  Writer& w_;
  char* p_;
  const bool indent_;
  const size_t width_;  // of the members' indentation
  bool empty_ = true;
};

inline Writer::Object::Object(Writer& w, size_t members, size_t bytes)
    : w_(w), indent_(w.indent_), width_(2 * (w.nonEmpty_.size() + 1)) {
  w_.BeforeValue();
  p_ = w_.Room(1 + bytes + 1 + (indent_ ? (members + 1) * (2 + width_) : 0));
  *p_++ = '{';
}

inline Writer::Object::~Object() {
  if (!empty_ && indent_) p_ = LineAt(p_, width_ - 2);
  *p_++ = '}';
  w_.pos_ = p_;
}

inline char* Writer::Object::LineAt(char* p, size_t width) {
  *p++ = '\n';
  std::memset(p, ' ', width);
  return p + width;
}

inline char* Writer::Object::Member(Name key) {
  char* p = p_;
  if (!empty_) *p++ = ',';
  empty_ = false;
  if (indent_) p = LineAt(p, width_);
  const std::string_view text = key.text();
  *p++ = '"';
  std::memcpy(p, text.data(), text.size());
  p += text.size();
  *p++ = '"';
  *p++ = ':';
  if (indent_) *p++ = ' ';
  return p;
}

inline void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (nonEmpty_.empty()) return;
  bool& nonEmpty = nonEmpty_.back();
  if (nonEmpty) Put(',');
  nonEmpty = true;
  if (indent_) NewLine();
}

inline void Writer::BeginObject() {
  BeforeValue();
  Put('{');
  nonEmpty_.push_back(false);
}

inline void Writer::EndObject() {
  const bool hadMembers = nonEmpty_.back();
  nonEmpty_.pop_back();
  if (hadMembers && indent_) NewLine();
  Put('}');
}

inline void Writer::Key(Name key) {
  BeforeValue();
  // Written at once: the key's length is known where it is a literal.
  const std::string_view text = key.text();
  char* p = Room(text.size() + 4);
  *p++ = '"';
  std::memcpy(p, text.data(), text.size());
  p += text.size();
  *p++ = '"';
  *p++ = ':';
  if (indent_) *p++ = ' ';
  pos_ = p;
  afterKey_ = true;
}

inline void Writer::String(std::string_view text) {
  BeforeValue();
  PutString(text);
}

// Appends `text` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view text);

// Appends `value` in the number form described above; returns false (and
// appends nothing) for NaN and infinities.
bool AppendDouble(std::string& out, double value);

// Appends `t` as a JSON string in RFC 3339 form in the local zone (the TZ
// variable is honoured): with the fraction of the
// second (up to nine digits, trailing zeros dropped) when `withFraction`,
// else to whole seconds; "Z" for a zero offset, else +hh:mm / -hh:mm.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t, bool withFraction);

inline void ToJson(Writer& w, std::string_view v) { w.String(v); }
inline void ToJson(Writer& w, const std::string& v) { w.String(v); }
inline void ToJson(Writer& w, const char* v) { w.String(v); }
inline void ToJson(Writer& w, bool v) { w.Bool(v); }
inline void ToJson(Writer& w, double v) { w.Double(v); }
inline void ToJson(Writer& w, std::chrono::system_clock::time_point v) { w.Time(v); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void ToJson(Writer& w, T v) {
  w.Int(static_cast<int64_t>(v));
}

template <class T>
void Write(Writer& w, const T& value);

template <class T>
void ToJson(Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) Write(w, item);
  w.EndArray();
}

template <class T>
void ToJson(Writer& w, const std::optional<T>& value) {
  if (value) {
    Write(w, *value);
  } else {
    w.Null();
  }
}

template <class T>
void ToJson(Writer& w, const std::map<std::string, T, std::less<>>& map) {
  w.BeginObject();
  for (const auto& [key, item] : map) {
    w.KeyText(key);
    Write(w, item);
  }
  w.EndObject();
}

template <class T>
void Write(Writer& w, const T& value) {
  ToJson(w, value);
}

// Encodes `value` into `out` (appending); returns the encoding failure, if any.
template <class T>
errors::Error Encode(std::string& out, const T& value, bool indent = false) {
  Writer w(out, indent);
  Write(w, value);
  return w.error();
}

}  // namespace json
