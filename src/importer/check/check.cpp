/*
 * Tests one record's fields in a fixed order and returns the first fault as text, or an empty
 * error when there is none. The currency code comes first because the later messages begin with
 * it. Nothing is kept between calls.
 */
#include "importer/check/check.h"

#include <charconv>
#include <cmath>

#include "importer/formats/convert.h"
#include "importer/text.h"
#include "text/utf8.h"

namespace importer {
namespace {

constexpr double kMaxNominal = 9007199254740992.0;  // 2^53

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
  // The shortest form of a double takes at most 24 characters, so 32 are enough.
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, number).ptr);
}

}  // namespace

errors::Error CheckRecord(const model::Valute& record) {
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
  // Counted in bytes, so 100 two-byte letters fill the limit; testing it first bounds the UTF-8
  // scan.
  if (record.Name.size() > kMaxNameBytes) {
    return errors::Error::New(code + "\"name\" is longer than " + std::to_string(kMaxNameBytes) +
                              " bytes");
  }
  if (!IsUtf8(record.Name)) return errors::Error::New(code + "\"name\" is not valid UTF-8");
  // Written as a negated range so that NaN, which lies in no range, is refused too; 2.5 fails
  // against its floor of 2.
  if (!(record.Nominal >= 1 && record.Nominal <= kMaxNominal) ||
      record.Nominal != std::floor(record.Nominal)) {
    return errors::Error::New(code + "\"nominal\" must be a whole number from 1 to 2^53, not " +
                              Shown(record.Nominal));
  }
  // NaN fails the first test and infinity the second.
  if (!(record.Value > 0) || !std::isfinite(record.Value)) {
    return errors::Error::New(code + "\"value\" must be finite and greater than 0, not " +
                              Shown(record.Value));
  }
  return {};
}

}  // namespace importer
