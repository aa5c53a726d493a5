#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <system_error>

#include "text/utf8.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a run of text copied verbatim: controls, the characters
// that are escaped, and every non-ASCII lead or continuation byte (which
// must be checked as UTF-8).
constexpr std::array<bool, 256> kStopsRun = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  for (int c = 0x80; c < 0x100; ++c) stops[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) stops[c] = true;
  return stops;
}();

// The length of the run of plain bytes (none of kStopsRun) that `text`
// starts with, looked at sixteen bytes at a step.
size_t PlainRun(std::string_view text) {
  using Bytes = int8_t __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + sizeof(Bytes) <= text.size(); i += sizeof(Bytes)) {
    Bytes b;
    std::memcpy(&b, text.data() + i, sizeof b);
    // Signed bytes: the controls and every byte from 0x80 up are below 0x20.
    const Bytes stops =
        (b < 0x20) | (b == '"') | (b == '\\') | (b == '<') | (b == '>') | (b == '&');
    uint64_t halves[2];
    std::memcpy(halves, &stops, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  while (i < text.size() && !kStopsRun[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// Appends the escape for an ASCII byte that stops a run.
void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

void AppendDigits(std::string& out, unsigned value, int width) {
  char digits[10];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, width);
}

}  // namespace

Writer::Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  nonEmpty_.push_back(false);
}

void Writer::EndObject() {
  const bool hadMembers = nonEmpty_.back();
  nonEmpty_.pop_back();
  if (hadMembers) NewLine();
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  nonEmpty_.push_back(false);
}

void Writer::EndArray() {
  const bool hadElements = nonEmpty_.back();
  nonEmpty_.pop_back();
  if (hadElements) NewLine();
  out_ += ']';
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendString(out_, text);
}

void Writer::Int(int64_t value) {
  BeforeValue();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void Writer::Double(double value) {
  BeforeValue();
  if (AppendDouble(out_, value) || error_) return;
  const char* name = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  error_ = errors::Error::New(std::string("json: unsupported value: ") + name);
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Time(std::chrono::system_clock::time_point t) {
  BeforeValue();
  AppendTime(out_, t, true);
}

void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (nonEmpty_.empty()) return;
  if (nonEmpty_.back()) out_ += ',';
  nonEmpty_.back() = true;
  NewLine();
}

void Writer::NewLine() {
  if (!indent_) return;
  out_ += '\n';
  out_.append(2 * nonEmpty_.size(), ' ');
}

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  size_t runStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    i += PlainRun(text.substr(i));
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.append(text, runStart, i - runStart);
      AppendAsciiEscape(out, c);
      runStart = ++i;
      continue;
    }
    const auto [rune, length] = text::DecodeRune(text.substr(i));
    if (!rune) {
      out.append(text, runStart, i - runStart);
      out += "\\ufffd";
      runStart = ++i;
      continue;
    }
    if (*rune == 0x2028 || *rune == 0x2029) {
      out.append(text, runStart, i - runStart);
      out += *rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += length;
      runStart = i;
      continue;
    }
    i += length;
  }
  out.append(text, runStart, i - runStart);
  out += '"';
}

bool AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // Both notations are shaped from the shortest scientific form: fixed
  // notation from to_chars would print large values exactly
  // (123456789012345683968) where the shortest digits padded with zeros are
  // wanted (123456789012345680000).
  const double magnitude = std::fabs(value);
  char buffer[32];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view text(buffer, end.ptr - buffer);
  const size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), end.ptr, exponent);

  if (std::signbit(value)) out += '-';
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out.append(mantissa);
    out += exponent < 0 ? "e-" : "e+";
    char digits[8];
    const auto digitsEnd = std::to_chars(digits, digits + sizeof digits, std::abs(exponent));
    out.append(digits, digitsEnd.ptr);
    return true;
  }
  // The significant digits without the point: "1.25e+02" gives "125".
  char digits[24];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  const std::string_view significant(digits, count);
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(significant);
    return true;
  }
  const auto pointAt = static_cast<size_t>(exponent) + 1;
  if (pointAt >= count) {
    out.append(significant);
    out.append(pointAt - count, '0');
  } else {
    out.append(significant.substr(0, pointAt));
    out += '.';
    out.append(significant.substr(pointAt));
  }
  return true;
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t, bool withFraction) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - seconds).count();
  const std::time_t whole = system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&whole, &local);

  out += '"';
  AppendDigits(out, static_cast<unsigned>(local.tm_year + 1900), 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(local.tm_mon + 1), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(local.tm_mday), 2);
  out += 'T';
  AppendDigits(out, static_cast<unsigned>(local.tm_hour), 2);
  out += ':';
  AppendDigits(out, static_cast<unsigned>(local.tm_min), 2);
  out += ':';
  AppendDigits(out, static_cast<unsigned>(local.tm_sec), 2);
  if (withFraction && nanos != 0) {
    unsigned fraction = static_cast<unsigned>(nanos);
    int width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    out += '.';
    AppendDigits(out, fraction, width);
  }
  const long offsetMinutes = local.tm_gmtoff / 60;
  if (local.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    out += offsetMinutes < 0 ? '-' : '+';
    const auto absolute = static_cast<unsigned>(offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
    AppendDigits(out, absolute / 60, 2);
    out += ':';
    AppendDigits(out, absolute % 60, 2);
  }
  out += '"';
}

}  // namespace json
