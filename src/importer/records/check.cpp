#include "importer/records/check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "importer/records/fields.h"
#include "importer/text.h"
#include "text/utf8.h"

namespace importer {
namespace {

constexpr double kMaxNominal = 9007199254740992.0;  // 2^53
constexpr uint64_t kMaxWholeNominal = uint64_t{1} << 53;

bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    const auto [rune, length] = text::DecodeRune(text);
    if (!rune) return false;
    text.remove_prefix(length);
  }
  return true;
}

// A number as a fault shows it: its shortest form ("1.5", "-1", "inf").
std::string Shown(double number) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, number).ptr);
}

// A number as the input wrote it, cut as Quote cuts text (a literal may be megabytes long).
std::string Shown(std::string_view written) {
  constexpr size_t kShown = 40;
  return written.size() > kShown ? std::string(written.substr(0, kShown)) + "..."
                                 : std::string(written);
}

// The first C0 control character or DEL of `text`, or npos.
size_t ControlAt(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return i;
  }
  return std::string_view::npos;
}

std::string_view DigitsAt(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  const std::string_view digits = text.substr(0, n);
  text.remove_prefix(n);
  return digits;
}

}  // namespace

bool IsWholeNominal(std::string_view text) {
  // JSON's grammar: -? int (. frac)? ([eE] [+-]? exp)?; the value is digits x 10^scale.
  if (text.starts_with('-')) return false;
  const std::string_view whole = DigitsAt(text);
  std::string_view fraction;
  if (text.starts_with('.')) {
    text.remove_prefix(1);
    fraction = DigitsAt(text);
  }
  int64_t scale = -static_cast<int64_t>(fraction.size());
  if (!text.empty() && (text[0] == 'e' || text[0] == 'E')) {
    text.remove_prefix(1);
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    int64_t exponent = 0;
    // Saturated: any exponent beyond a million digits decides the same way.
    for (const char c : DigitsAt(text))
      exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1 << 20);
    scale += negative ? -exponent : exponent;
  }
  if (whole.empty() || !text.empty()) return false;
  std::string digits = std::string(whole) + std::string(fraction);
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return false;  // zero
  while (digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  // A fraction, or 10^16 or more (2^53 has 16 digits).
  if (scale < 0 || static_cast<int64_t>(digits.size()) + scale > 16) return false;
  uint64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  for (int64_t i = 0; i < scale; ++i) value *= 10;
  return value <= kMaxWholeNominal;
}

errors::Error CheckRecord(const model::Valute& record, std::string_view nominalAsWritten) {
  if (!IsCurrencyCode(record.CharCode)) {
    return errors::Error::New("\"char_code\" must be three capital letters A-Z, not " +
                              Quote(record.CharCode));
  }
  const std::string code = record.CharCode + ": ";
  if (!IsCalendarDay(record.Date)) {
    return errors::Error::New(code + "\"date\" must be a day YYYYMMDD, not " +
                              std::to_string(record.Date));
  }
  if (record.Name.empty()) return errors::Error::New(code + "\"name\" is empty");
  if (record.Name.size() > kMaxNameBytes) {
    return errors::Error::New(code + "\"name\" is longer than " + std::to_string(kMaxNameBytes) +
                              " bytes");
  }
  if (!IsUtf8(record.Name)) return errors::Error::New(code + "\"name\" is not valid UTF-8");
  if (const size_t at = ControlAt(record.Name); at != std::string_view::npos) {
    char codePoint[8];
    std::snprintf(codePoint, sizeof codePoint, "U+%04X",
                  static_cast<unsigned char>(record.Name[at]));
    return errors::Error::New(code + "\"name\" holds the control character " + codePoint);
  }
  const bool whole = nominalAsWritten.empty()
                         ? record.Nominal >= 1 && record.Nominal <= kMaxNominal &&
                               record.Nominal == std::floor(record.Nominal)
                         : IsWholeNominal(nominalAsWritten);
  if (!whole) {
    return errors::Error::New(
        code + "\"nominal\" must be a whole number from 1 to 2^53, not " +
        (nominalAsWritten.empty() ? Shown(record.Nominal) : Shown(nominalAsWritten)));
  }
  if (!(record.Value > 0) || !std::isfinite(record.Value)) {
    return errors::Error::New(code + "\"value\" must be finite and greater than 0, not " +
                              Shown(record.Value));
  }
  return {};
}

}  // namespace importer
